// The labels and masks of list positions an engine has derived, kept so that
// each is derived once per process while memory allows. A pair depends only
// on its list's seed, the position (counter value) and the tree depth, and
// those never change what they give: a kept pair never goes stale, however
// the list's counter moves (items added, lists emptied by a training or a
// deletion and filled again). Kept pairs are found by the whole seed and the
// depth, so a list whose seed differs (another key, name or list id) never
// meets another's pairs.
//
// Memory: kPairBytes a position plus kListBytes a list, counted by what is
// allocated, never above the bound given at construction; when a list's new
// pairs do not fit, the least recently used other lists go first, whole. A
// list longer than the bound keeps its first positions. Masks hide the data
// keys in the label entries, so every pair (and seed copy) is wiped when its
// list goes, when its storage moves and when the cache is destroyed.
//
// Thread safety: every member may be called from any thread; the lock is
// held per call (once to copy kept pairs out, once to keep new ones), never
// during the derivation.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/labels.h"

namespace tavrel {

class LabelCache {
 public:
  // A label and a mask.
  static constexpr uint64_t kPairBytes = 2 * sizeof(uint64_t);
  // What a kept list costs besides its pairs: its seed copy and bookkeeping.
  static constexpr uint64_t kListBytes = 256;
  // Sized for an index of a few million items: the pairs of every list of
  // such an index stay, whatever its list count.
  static constexpr uint64_t kDefaultBytes = uint64_t{64} << 20;

  explicit LabelCache(uint64_t max_bytes = kDefaultBytes);
  ~LabelCache();
  LabelCache(const LabelCache&) = delete;
  LabelCache& operator=(const LabelCache&) = delete;

  // DeriveListLabels (same arguments and outputs, same refusals) that
  // copies the kept pairs of each list and derives only the positions after
  // them, then keeps what it derived as the bound allows.
  void Derive(const std::vector<ListSeed>& seeds, int32_t tree_depth, const std::vector<uint32_t>& lists,
              const std::vector<uint32_t>& counts, std::vector<uint64_t>& labels, std::vector<uint64_t>& masks,
              const DerivationPlan& plan = DerivationPlan());

  // Bytes held now (pairs allocated plus kListBytes a list); never above
  // max_bytes().
  uint64_t bytes() const;
  uint64_t max_bytes() const { return max_bytes_; }
  // Positions kept for the list of `seed` at `tree_depth` (0 when none).
  uint64_t kept(const ListSeed& seed, int32_t tree_depth) const;

 private:
  struct Kept;
  using Lru = std::list<Kept>;

  // The kept list of `seed` at `tree_depth`, or end(); with `touch`, moved
  // to the front of the use order.
  Lru::iterator Find(const ListSeed& seed, int32_t tree_depth, bool touch);
  Lru::const_iterator Find(const ListSeed& seed, int32_t tree_depth) const;
  // Copies the kept pairs of each list into its output positions; firsts[i]
  // becomes how many list i has.
  void TakeKept(const std::vector<ListSeed>& seeds, int32_t tree_depth, const std::vector<uint32_t>& lists,
                const std::vector<uint32_t>& counts, const std::vector<uint64_t>& starts, uint64_t* labels,
                uint64_t* masks, std::vector<uint32_t>& firsts);
  // Keeps the pairs of counters 0 .. count - 1 of the list of `seed` that it
  // lacks, read from labels[0 ..) and masks[0 ..), as far as the bound allows.
  void Keep(const ListSeed& seed, int32_t tree_depth, uint32_t count, const uint64_t* labels, const uint64_t* masks);
  // Drops least recently used lists other than `spare` until `needed` more
  // bytes fit; false when they cannot.
  bool MakeRoom(uint64_t needed, Lru::const_iterator spare);
  void Drop(Lru::iterator at);

  const uint64_t max_bytes_;
  mutable std::mutex mutex_;  // guards everything below
  Lru lists_;                 // most recently used first
  // Kept lists by their seed's first 8 bytes (uniform: HMAC output); the
  // whole seed and the depth are compared on every find.
  std::unordered_multimap<uint64_t, Lru::iterator> by_seed_;
  uint64_t bytes_ = 0;
};

}  // namespace tavrel
