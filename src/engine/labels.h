// List seeds, labels and masks. Entry n of list c is stored in the INDEX
// store under label(c, n), its value the item's data key XOR mask(c, n).
// Both come from a 32-round hash chain over the bits of n (most significant
// first) rooted at the list's seed, so entries cannot be linked to lists.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/region_plan.h"
#include "base/work_plan.h"

namespace tavrel {

// Bytes 0-15: label half, 16-31: mask half (both from HMAC(name key, c));
// bytes 32-63: tree root (HMAC(index key, c)); c as 4 bytes little-endian.
using ListSeed = std::array<uint8_t, 64>;

// The seed of list `list` (2 HMACs); throws ComputeHmac's error.
void DeriveListSeed(uint32_t list, const uint8_t* index_key, const uint8_t* name_key, ListSeed* seed);

// Seeds of lists 0 .. count - 1, on the calling thread (2 HMACs per list).
// Throws std::invalid_argument for count over 2^32, and ComputeHmac's error.
std::vector<ListSeed> DeriveListSeeds(uint64_t count, const uint8_t* index_key, const uint8_t* name_key);

// Label and mask of one entry by the per-entry chain (tree_depth + 2 hashes).
// A depth of 0 or less runs no tree round.
void DeriveLabel(const ListSeed& seed, uint32_t counter, int32_t tree_depth, uint64_t* label,
                 uint64_t* mask);

// For each item i: label[i], and masked_key[i] = mask XOR data_keys[i], of
// entry (tokens[i], counters[i]). Items of one list share chain rounds.
// Runs on the OpenMP team. Before any work, throws std::invalid_argument
// when the three inputs differ in length and std::out_of_range for a list id
// without a seed; past that only a failed scratch allocation can throw.
void DeriveItemLabels(const std::vector<ListSeed>& seeds, int32_t tree_depth,
                      const std::vector<uint32_t>& tokens, const std::vector<uint32_t>& counters,
                      const std::vector<uint64_t>& data_keys, std::vector<uint64_t>& labels,
                      std::vector<uint64_t>& masked_keys);

// Work on derived entries [begin, end) of the output, run by the worker that
// derived them, inside the derivation's region (see DeriveListLabels).
using DerivedEntriesUse = std::function<void(uint64_t begin, uint64_t end)>;

// How a derivation of list labels runs: the plan of its region and the
// serial work beside it (WorkPlan: plan.beside, then plan.beside_too, run
// once on the calling thread inside the region before it takes entries,
// on a team of one first, so serial work that touches nothing the
// derivation or `use` writes overlaps the other workers), and `use`, when
// given, the work on the entries that shares the region: each worker calls
// it on every run of entries it has just derived (runs cover the output
// once, in no set order). region.added_ns_per_item is the single-thread
// time `use` takes per entry, which the team is sized by with the labels;
// region.sleeping, when given, is the team the region takes on a busy
// machine (see RunClaimingParts).
struct DerivationPlan : WorkPlan {
  explicit DerivationPlan(const RegionPlan& plan = RegionPlan(), DerivedEntriesUse on_entries = nullptr,
                          std::function<void()> first = nullptr)
      : WorkPlan(plan, std::move(first)), use(std::move(on_entries)) {}

  DerivedEntriesUse use;
};

// Labels and masks of counter values 0 .. counts[i] - 1 of each list lists[i],
// list after list, in counter order (outputs are resized to the sum of counts).
// Shares the hash work of common counter prefixes (about 4 hashes per entry
// for long lists, against tree_depth + 2). Runs as `plan` says. Throws,
// before any work, std::invalid_argument when lists and counts differ in
// length and std::out_of_range for a list id without a seed; past that
// only a failed scratch allocation, plan.use or the work beside can throw
// (rethrown after the region).
void DeriveListLabels(const std::vector<ListSeed>& seeds, int32_t tree_depth,
                      const std::vector<uint32_t>& lists, const std::vector<uint32_t>& counts,
                      std::vector<uint64_t>& labels, std::vector<uint64_t>& masks,
                      const DerivationPlan& plan = DerivationPlan());

// DeriveListLabels over outputs whose first firsts[i] positions of list i
// the caller has filled already (with the pairs of counters 0 .. firsts[i]
// - 1): only counters firsts[i] .. counts[i] - 1 are derived, and plan.use
// still runs over every position. The outputs are resized to the sum of
// counts, which keeps what they held. Throws as DeriveListLabels, and
// std::invalid_argument when firsts differs in length from lists or a
// first exceeds its count.
void DeriveListLabelsFrom(const std::vector<ListSeed>& seeds, int32_t tree_depth,
                          const std::vector<uint32_t>& lists, const std::vector<uint32_t>& firsts,
                          const std::vector<uint32_t>& counts, std::vector<uint64_t>& labels,
                          std::vector<uint64_t>& masks, const DerivationPlan& plan = DerivationPlan());

}  // namespace tavrel
