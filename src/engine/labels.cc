// List seeds, the per-entry label chain, and the two parallel bodies.
#include "engine/labels.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/bucket_order.h"
#include "base/fresh_pages.h"
#include "base/parallel_errors.h"
#include "base/parallel_work.h"
#include "engine/crypto/crypto.h"
#include "engine/label_tree.h"
#include "engine/work_costs.h"

namespace tavrel {
namespace {

constexpr uint64_t kMaxLists = uint64_t{1} << 32;  // list ids are 4 bytes

void CheckListIds(const std::vector<uint32_t>& ids, size_t seed_count) {
  for (uint32_t id : ids) {
    if (id >= seed_count) {
      throw std::out_of_range("List id " + std::to_string(id) + " has no seed among " +
                              std::to_string(seed_count) + " lists");
    }
  }
}

// Shortest run of consecutive counters worth a batch pass; shorter runs go
// through the walker, which also shares rounds between near counters.
constexpr uint64_t kMinBatchRun = 16;
// Longest run a thread batches at once when results are scattered.
constexpr uint64_t kMaxBatchRun = 2048;
// List entries a thread takes at a time (about half a millisecond of work).
constexpr uint64_t kLabelChunk = 2048;
// The same when every label is kept and a region sized for claimed work
// (RegionPlan::Claimed) only looks up entries beside them (a cold query's),
// so that those lookups split over the team (bench/run.sh single-query).
// Chunks that derive stay long: each repeats the path above its first
// counter.
constexpr uint64_t kClaimedLookupChunk = 256;
// Shortest chunk that derives under a claimed plan: a cold query that
// derives its labels (a fresh index's first) splits them over its team
// instead of leaving one chunk to the calling thread, while a chunk's
// repeated path stays a few percent of its work (bench/run.sh single-query
// --first).
constexpr uint64_t kClaimedLabelChunk = 256;


// Positions of the items in (list, counter) order: new items of a list hold
// consecutive counters, which a batch pass serves; the rest share rounds in
// the walker. A stable counting sort by list (list ids are below
// `list_count`), since a batch hands out each list's counters in item order;
// only a list whose counters are not ascending in item order is sorted.
std::vector<size_t> ItemsByListAndCounter(const std::vector<uint32_t>& tokens, const std::vector<uint32_t>& counters,
                                          size_t list_count) {
  const size_t n = tokens.size();
  // A thread counts for every list, so few items among many lists stay on one.
  const int team = list_count <= n / 64 ? TeamForWork(kOrderItemNs * static_cast<double>(n), kSpreadWorkNs) : 1;
  BucketOrder by_list = OrderByBucket(n, list_count, team, [&](size_t i) { return tokens[i]; });
  std::vector<size_t>& order = by_list.order;
  const std::vector<size_t>& starts = by_list.starts;
  ParallelErrors errors;  // only a stable sort's buffer can fail
#pragma omp parallel for num_threads(team) if (team > 1) schedule(dynamic, 16)
  for (int64_t c = 0; c < static_cast<int64_t>(list_count); ++c) {
    if (errors.Failed()) continue;
    errors.Run([&] {
      const auto begin = order.begin() + static_cast<std::ptrdiff_t>(starts[static_cast<size_t>(c)]);
      const auto end = order.begin() + static_cast<std::ptrdiff_t>(starts[static_cast<size_t>(c) + 1]);
      const auto by_counter = [&](size_t a, size_t b) { return counters[a] < counters[b]; };
      if (!std::is_sorted(begin, end, by_counter)) std::stable_sort(begin, end, by_counter);
    });
  }
  errors.RethrowIfAny();
  return std::move(order);
}

}  // namespace

std::vector<ListSeed> DeriveListSeeds(uint64_t count, const uint8_t* index_key, const uint8_t* name_key) {
  if (count > kMaxLists) {
    throw std::invalid_argument("Cannot derive seeds for " + std::to_string(count) +
                                " lists: list ids are 32-bit");
  }
  std::vector<ListSeed> seeds(count);
  for (uint64_t c = 0; c < count; ++c) DeriveListSeed(static_cast<uint32_t>(c), index_key, name_key, &seeds[c]);
  return seeds;
}

void DeriveListSeed(uint32_t list, const uint8_t* index_key, const uint8_t* name_key, ListSeed* seed) {
  const uint8_t id[4] = {static_cast<uint8_t>(list), static_cast<uint8_t>(list >> 8),
                         static_cast<uint8_t>(list >> 16), static_cast<uint8_t>(list >> 24)};
  ComputeHmac(seed->data(), name_key, id, id + sizeof id);
  ComputeHmac(seed->data() + kDigestSize, index_key, id, id + sizeof id);
}

void DeriveLabel(const ListSeed& seed, uint32_t counter, int32_t tree_depth, uint64_t* label,
                 uint64_t* mask) {
  Digest state;
  std::copy(seed.begin() + 32, seed.end(), state.begin());
  for (int32_t b = tree_depth - 1; b >= 0; --b) {
    state[0] ^= static_cast<uint8_t>((counter >> (b % 32)) & 1u);
    state = Sha3_256(state);
  }
  Digest half;
  std::copy(seed.begin(), seed.begin() + 16, half.begin());
  std::copy(state.begin(), state.begin() + 16, half.begin() + 16);
  *label = Sha3_256ToU64(half);
  std::copy(seed.begin() + 16, seed.begin() + 32, half.begin());
  std::copy(state.begin() + 16, state.end(), half.begin() + 16);
  *mask = Sha3_256ToU64(half);
}

void DeriveItemLabels(const std::vector<ListSeed>& seeds, int32_t tree_depth,
                      const std::vector<uint32_t>& tokens, const std::vector<uint32_t>& counters,
                      const std::vector<uint64_t>& data_keys, std::vector<uint64_t>& labels,
                      std::vector<uint64_t>& masked_keys) {
  const size_t n = tokens.size();
  if (counters.size() != n || data_keys.size() != n) {
    throw std::invalid_argument("Label derivation needs one list id, counter and data key per item, got " +
                                std::to_string(n) + ", " + std::to_string(counters.size()) + " and " +
                                std::to_string(data_keys.size()));
  }
  CheckListIds(tokens, seeds.size());
  ResizeFresh(labels, n);
  ResizeFresh(masked_keys, n);
  const std::vector<size_t> order = ItemsByListAndCounter(tokens, counters, seeds.size());
  // Chunks of the ordered items are taken as workers ask, so a worker the
  // system leaves waiting for a core holds back one chunk, not a share. The
  // only possible failure is a scratch allocation.
  ParallelErrors errors;
  const uint64_t chunks = (n + kLabelChunk - 1) / kLabelChunk;
  std::atomic<uint64_t> next_chunk{0};
  RunClaimingParts(kLabelNs * static_cast<double>(n), RegionPlan::InAPass(), [&](int) {
    errors.Run([&] {
      LabelWalker walker(tree_depth);
      std::optional<LabelBatcher> batcher;
      std::vector<uint64_t> run_labels, run_masks;
      for (uint64_t chunk = next_chunk++; chunk < chunks && !errors.Failed(); chunk = next_chunk++) {
        const uint64_t end = std::min<uint64_t>(n, (chunk + 1) * kLabelChunk);
        uint64_t k = chunk * kLabelChunk;
        while (k < end) {
          const size_t i = order[k];
          uint64_t run = 1;  // consecutive counters of one list from k on
          while (k + run < end && run < kMaxBatchRun && tokens[order[k + run]] == tokens[i] &&
                 counters[order[k + run]] == counters[i] + run) {
            ++run;
          }
          if (run < kMinBatchRun || !LabelBatcher::Serves(tree_depth, counters[i], run)) {
            uint64_t mask = 0;
            walker.Derive(seeds[tokens[i]], counters[i], &labels[i], &mask);
            masked_keys[i] = mask ^ data_keys[i];
            ++k;
            continue;
          }
          if (!batcher) {
            batcher.emplace(tree_depth);
            run_labels.resize(kMaxBatchRun);
            run_masks.resize(kMaxBatchRun);
          }
          batcher->Derive(seeds[tokens[i]], counters[i], run, run_labels.data(), run_masks.data());
          for (uint64_t r = 0; r < run; ++r) {
            const size_t item = order[k + r];
            labels[item] = run_labels[r];
            masked_keys[item] = run_masks[r] ^ data_keys[item];
          }
          k += run;
        }
      }
    });
  });
  errors.RethrowIfAny();
}

void DeriveListLabels(const std::vector<ListSeed>& seeds, int32_t tree_depth,
                      const std::vector<uint32_t>& lists, const std::vector<uint32_t>& counts,
                      std::vector<uint64_t>& labels, std::vector<uint64_t>& masks, const DerivedEntriesUse& use,
                      const std::function<void()>& beside, const RegionPlan& region) {
  DeriveListLabelsFrom(seeds, tree_depth, lists, std::vector<uint32_t>(lists.size(), 0), counts, labels, masks, use,
                       beside, region);
}

void DeriveListLabelsFrom(const std::vector<ListSeed>& seeds, int32_t tree_depth,
                          const std::vector<uint32_t>& lists, const std::vector<uint32_t>& firsts,
                          const std::vector<uint32_t>& counts, std::vector<uint64_t>& labels,
                          std::vector<uint64_t>& masks, const DerivedEntriesUse& use,
                          const std::function<void()>& beside, const RegionPlan& region) {
  if (counts.size() != lists.size()) {
    throw std::invalid_argument("Label derivation needs one counter per list, got " +
                                std::to_string(lists.size()) + " lists and " +
                                std::to_string(counts.size()) + " counters");
  }
  if (firsts.size() != lists.size()) {
    throw std::invalid_argument("Label derivation needs one first counter per list, got " +
                                std::to_string(lists.size()) + " lists and " + std::to_string(firsts.size()) +
                                " first counters");
  }
  CheckListIds(lists, seeds.size());
  // starts[i]: output position of list i's counter 0; starts.back(): the total.
  std::vector<uint64_t> starts(lists.size() + 1, 0);
  uint64_t derived = 0;
  for (size_t i = 0; i < lists.size(); ++i) {
    if (firsts[i] > counts[i]) {
      throw std::invalid_argument("List " + std::to_string(lists[i]) + " starts its derivation at counter " +
                                  std::to_string(firsts[i]) + ", past its " + std::to_string(counts[i]) +
                                  " entries");
    }
    starts[i + 1] = starts[i] + counts[i];
    derived += counts[i] - firsts[i];
  }
  const uint64_t total = starts.back();
  labels.resize(total);
  masks.resize(total);
  if (derived == 0 && !use && !beside) return;
  // The concatenated counter ranges are cut into chunks that threads take as
  // they ask, so a worker the system leaves waiting for a core holds back
  // one chunk, not a share. A chunk that starts inside a list derives from
  // that counter on, repeating at most the path above its first counter.
  ParallelErrors errors;
  uint64_t chunk_size = kLabelChunk;
  if (region.claimed_per_worker_ns > 0.0) {
    // One chunk per thread the team may have, in chunks no shorter than
    // kClaimedLabelChunk when they derive.
    const uint64_t most = static_cast<uint64_t>(std::max(1, omp_get_max_threads()));
    chunk_size = derived == 0 ? kClaimedLookupChunk
                              : std::clamp((total + most - 1) / most, kClaimedLabelChunk, kLabelChunk);
  }
  const uint64_t chunks = (total + chunk_size - 1) / chunk_size;
  std::atomic<uint64_t> next_chunk{0};
  const double work_ns = kLabelNs * static_cast<double>(derived) +
                         (use ? region.added_ns_per_item * static_cast<double>(total) : 0.0);
  RunClaimingParts(work_ns, region, [&](int worker) {
    if (beside && worker == 0) errors.Run(beside);
    std::optional<LabelBatcher> batcher;
    LabelWalker walker(tree_depth);
    for (uint64_t chunk = next_chunk++; chunk < chunks; chunk = next_chunk++) {
      errors.Run([&] {  // per chunk: the other chunks still get their labels
        const uint64_t begin = chunk * chunk_size;
        const uint64_t end = std::min(total, (chunk + 1) * chunk_size);
        uint64_t pos = begin;
        size_t list = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin()) - 1;
        for (; pos < end; ++list) {
          // This list's part of the chunk: counters first .. first + count - 1,
          // of which those below firsts[list] are filled in already.
          const uint64_t part_end = std::min(end, starts[list + 1]);
          const uint64_t skip = std::min(part_end, starts[list] + firsts[list]);
          if (skip > pos) pos = skip;
          const uint64_t first = pos - starts[list];
          const uint64_t count = part_end - pos;
          if (count == 0) continue;
          const ListSeed& seed = seeds[lists[list]];
          if (count >= kMinBatchRun && LabelBatcher::Serves(tree_depth, first, count)) {
            if (!batcher) batcher.emplace(tree_depth);
            batcher->Derive(seed, first, count, &labels[pos], &masks[pos]);
          } else {
            for (uint64_t c = 0; c < count; ++c) {
              walker.Derive(seed, static_cast<uint32_t>(first + c), &labels[pos + c], &masks[pos + c]);
            }
          }
          pos += count;
        }
        if (use) use(begin, end);
      });
    }
  }, chunks);
  errors.RethrowIfAny();
}

}  // namespace tavrel
