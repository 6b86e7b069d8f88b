// List seeds, the per-entry label chain, and the two parallel bodies.
#include "engine/labels.h"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/bucket_order.h"
#include "base/claimed_chunks.h"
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

// What DeriveItemLabels derives: its inputs, the (list, counter) order it
// takes them in, and its outputs.
struct ItemLabelJob {
  const std::vector<ListSeed>& seeds;
  int32_t tree_depth;
  const std::vector<uint32_t>& tokens;
  const std::vector<uint32_t>& counters;
  const std::vector<uint64_t>& data_keys;
  const std::vector<size_t>& order;
  std::vector<uint64_t>& labels;
  std::vector<uint64_t>& masked_keys;
};

// One worker's part of DeriveItemLabels: the items at order[begin .. end)
// of each chunk it takes, runs of consecutive counters of one list in a
// batch pass, the rest through the walker.
class ItemLabeler {
 public:
  explicit ItemLabeler(const ItemLabelJob& job) : job_(job), walker_(job.tree_depth) {}

  void Derive(uint64_t begin, uint64_t end) {
    uint64_t k = begin;
    while (k < end) {
      const uint64_t run = RunAt(k, end);
      const size_t i = job_.order[k];
      if (run < kMinBatchRun || !LabelBatcher::Serves(job_.tree_depth, job_.counters[i], run)) {
        uint64_t mask = 0;
        walker_.Derive(job_.seeds[job_.tokens[i]], job_.counters[i], &job_.labels[i], &mask);
        job_.masked_keys[i] = mask ^ job_.data_keys[i];
        ++k;
      } else {
        Batch(k, run);
        k += run;
      }
    }
  }

 private:
  // How many items from order[k] on hold consecutive counters of one list.
  uint64_t RunAt(uint64_t k, uint64_t end) const {
    const size_t i = job_.order[k];
    uint64_t run = 1;
    while (k + run < end && run < kMaxBatchRun && job_.tokens[job_.order[k + run]] == job_.tokens[i] &&
           job_.counters[job_.order[k + run]] == job_.counters[i] + run) {
      ++run;
    }
    return run;
  }

  void Batch(uint64_t k, uint64_t run) {
    if (!batcher_) {
      batcher_.emplace(job_.tree_depth);
      run_labels_.resize(kMaxBatchRun);
      run_masks_.resize(kMaxBatchRun);
    }
    const size_t i = job_.order[k];
    batcher_->Derive(job_.seeds[job_.tokens[i]], job_.counters[i], run, run_labels_.data(), run_masks_.data());
    for (uint64_t r = 0; r < run; ++r) {
      const size_t item = job_.order[k + r];
      job_.labels[item] = run_labels_[r];
      job_.masked_keys[item] = run_masks_[r] ^ job_.data_keys[item];
    }
  }

  const ItemLabelJob& job_;
  LabelWalker walker_;
  std::optional<LabelBatcher> batcher_;
  std::vector<uint64_t> run_labels_;
  std::vector<uint64_t> run_masks_;
};

// Where DeriveListLabelsFrom puts each list's entries: starts[i] is the
// output position of list i's counter 0, starts.back() the total;
// `derived` counts the entries past the firsts.
struct ListSpans {
  std::vector<uint64_t> starts;
  uint64_t derived = 0;
  uint64_t total() const { return starts.back(); }
};

// The spans of the lists, refusing inputs that differ in length, a list id
// without a seed among `seed_count` and a first past its count.
ListSpans SpansOf(const std::vector<uint32_t>& lists, const std::vector<uint32_t>& firsts,
                  const std::vector<uint32_t>& counts, size_t seed_count) {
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
  CheckListIds(lists, seed_count);
  ListSpans spans;
  spans.starts.assign(lists.size() + 1, 0);
  for (size_t i = 0; i < lists.size(); ++i) {
    if (firsts[i] > counts[i]) {
      throw std::invalid_argument("List " + std::to_string(lists[i]) + " starts its derivation at counter " +
                                  std::to_string(firsts[i]) + ", past its " + std::to_string(counts[i]) +
                                  " entries");
    }
    spans.starts[i + 1] = spans.starts[i] + counts[i];
    spans.derived += counts[i] - firsts[i];
  }
  return spans;
}

// Entries of the concatenated counter ranges per chunk: kLabelChunk, and
// under a claimed plan one chunk per thread the team may have, in chunks no
// shorter than kClaimedLabelChunk when they derive (kClaimedLookupChunk
// when every label is kept).
uint64_t ListChunkSize(const RegionPlan& region, uint64_t derived, uint64_t total) {
  if (region.claimed_per_worker_ns <= 0.0) return kLabelChunk;
  const uint64_t most = static_cast<uint64_t>(std::max(1, omp_get_max_threads()));
  return derived == 0 ? kClaimedLookupChunk : std::clamp((total + most - 1) / most, kClaimedLabelChunk, kLabelChunk);
}

// What DeriveListLabelsFrom derives.
struct ListLabelJob {
  const std::vector<ListSeed>& seeds;
  int32_t tree_depth;
  const std::vector<uint32_t>& lists;
  const std::vector<uint32_t>& firsts;
  const std::vector<uint64_t>& starts;
  std::vector<uint64_t>& labels;
  std::vector<uint64_t>& masks;
};

// One worker's part of DeriveListLabelsFrom: the output positions
// [begin, end) of each chunk it takes. A chunk that starts inside a list
// derives from that counter on, repeating at most the path above its first
// counter.
class ListLabeler {
 public:
  explicit ListLabeler(const ListLabelJob& job) : job_(job), walker_(job.tree_depth) {}

  void Derive(uint64_t begin, uint64_t end) {
    const std::vector<uint64_t>& starts = job_.starts;
    uint64_t pos = begin;
    size_t list = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin()) - 1;
    for (; pos < end; ++list) {
      // This list's part of the chunk, less the counters below firsts[list],
      // which are filled in already.
      const uint64_t part_end = std::min(end, starts[list + 1]);
      pos = std::max(pos, std::min(part_end, starts[list] + job_.firsts[list]));
      const uint64_t count = part_end - pos;
      if (count == 0) continue;
      DeriveRun(job_.seeds[job_.lists[list]], pos - starts[list], count, pos);
      pos += count;
    }
  }

 private:
  // Counters first .. first + count - 1 of the list of `seed` into
  // positions at .. at + count - 1.
  void DeriveRun(const ListSeed& seed, uint64_t first, uint64_t count, uint64_t at) {
    if (count >= kMinBatchRun && LabelBatcher::Serves(job_.tree_depth, first, count)) {
      if (!batcher_) batcher_.emplace(job_.tree_depth);
      batcher_->Derive(seed, first, count, &job_.labels[at], &job_.masks[at]);
      return;
    }
    for (uint64_t c = 0; c < count; ++c) {
      walker_.Derive(seed, static_cast<uint32_t>(first + c), &job_.labels[at + c], &job_.masks[at + c]);
    }
  }

  const ListLabelJob& job_;
  LabelWalker walker_;
  std::optional<LabelBatcher> batcher_;
};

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
  // Chunks of the ordered items are claimed as workers ask, so a worker the
  // system leaves waiting for a core holds back one chunk, not a share. The
  // only possible failure is a scratch allocation.
  const ItemLabelJob job{seeds, tree_depth, tokens, counters, data_keys, order, labels, masked_keys};
  ClaimedChunks chunks(n, kLabelChunk);
  ParallelErrors errors;
  RunClaimingParts(kLabelNs * static_cast<double>(n), RegionPlan::InAPass(), [&](int) {
    errors.Run([&] {
      ItemLabeler labeler(job);
      chunks.ForEach([&](uint64_t begin, uint64_t end) {
        if (!errors.Failed()) labeler.Derive(begin, end);
      });
    });
  });
  errors.RethrowIfAny();
}

void DeriveListLabels(const std::vector<ListSeed>& seeds, int32_t tree_depth,
                      const std::vector<uint32_t>& lists, const std::vector<uint32_t>& counts,
                      std::vector<uint64_t>& labels, std::vector<uint64_t>& masks, const DerivationPlan& plan) {
  DeriveListLabelsFrom(seeds, tree_depth, lists, std::vector<uint32_t>(lists.size(), 0), counts, labels, masks, plan);
}

void DeriveListLabelsFrom(const std::vector<ListSeed>& seeds, int32_t tree_depth,
                          const std::vector<uint32_t>& lists, const std::vector<uint32_t>& firsts,
                          const std::vector<uint32_t>& counts, std::vector<uint64_t>& labels,
                          std::vector<uint64_t>& masks, const DerivationPlan& plan) {
  const ListSpans spans = SpansOf(lists, firsts, counts, seeds.size());
  const uint64_t total = spans.total();
  labels.resize(total);
  masks.resize(total);
  if (spans.derived == 0 && !plan.use && !plan.has_beside()) return;
  // The concatenated counter ranges are cut into chunks that workers claim
  // as they ask, so a worker the system leaves waiting for a core holds
  // back one chunk, not a share.
  ClaimedChunks chunks(total, ListChunkSize(plan.region, spans.derived, total));
  const double work_ns = kLabelNs * static_cast<double>(spans.derived) +
                         (plan.use ? plan.region.added_ns_per_item * static_cast<double>(total) : 0.0);
  const ListLabelJob job{seeds, tree_depth, lists, firsts, spans.starts, labels, masks};
  ParallelErrors errors;
  RunClaimingParts(work_ns, plan.region, [&](int worker) {
    if (worker == 0) RunBeside(plan, 0, false, errors);
    ListLabeler labeler(job);
    chunks.ForEach([&](uint64_t begin, uint64_t end) {
      errors.Run([&] {  // per chunk: the other chunks still get their labels
        labeler.Derive(begin, end);
        if (plan.use) plan.use(begin, end);
      });
    });
  }, chunks.count());
  errors.RethrowIfAny();
}

}  // namespace tavrel
