/*
 * Keeps derived label and mask pairs per list in a use-ordered list of Kept entries, indexed by a
 * multimap on each seed's first 8 bytes. Derive copies kept pairs out under the lock (TakeKept),
 * derives the remaining positions without it, then retakes the lock so Keep can store the new
 * tail. Keep grows storage and evicts least recently used other lists through MakeRoom and Drop,
 * keeping bytes_ within max_bytes_. Both Find overloads compare the whole seed and the depth,
 * since the multimap key is only a prefix.
 */
#include "engine/label_cache.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "engine/crypto/keccak.h"

namespace tavrel {

// One kept list: the pairs of its counters 0 .. count - 1, labels in
// pairs[0 .. capacity) and masks in pairs[capacity .. 2 * capacity).
struct LabelCache::Kept {
  Kept(const ListSeed& list_seed, int32_t depth) : seed(list_seed), tree_depth(depth) {}
  ~Kept() {
    // capacity * kPairBytes bytes is the whole allocation of 2 * capacity words, labels and masks
    // both.
    if (pairs) OPENSSL_cleanse(pairs.get(), capacity * kPairBytes);
    OPENSSL_cleanse(seed.data(), seed.size());
  }
  // With copying refused, each seed copy and pairs array has one owner to wipe it; list nodes are
  // built in place by emplace_front.
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;

  uint64_t* labels() const { return pairs.get(); }
  uint64_t* masks() const { return pairs.get() + capacity; }

  ListSeed seed;
  int32_t tree_depth;
  // count never exceeds capacity; slots from count up to capacity hold nothing yet.
  uint32_t count = 0;
  uint32_t capacity = 0;
  std::unique_ptr<uint64_t[]> pairs;
};

namespace {

// Different seeds can share this key, so every lookup still compares the whole seed.
uint64_t SeedKey(const ListSeed& seed) { return LoadLe64(seed.data()); }

}  // namespace

LabelCache::LabelCache(uint64_t max_bytes) : max_bytes_(max_bytes) {}

LabelCache::~LabelCache() = default;  // each Kept wipes itself

uint64_t LabelCache::bytes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

// Uses the const Find, so asking about a list leaves the use order unchanged.
uint64_t LabelCache::kept(const ListSeed& seed, int32_t tree_depth) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const Lru::const_iterator at = Find(seed, tree_depth);
  return at == lists_.end() ? 0 : at->count;
}

LabelCache::Lru::const_iterator LabelCache::Find(const ListSeed& seed, int32_t tree_depth) const {
  const auto [begin, end] = by_seed_.equal_range(SeedKey(seed));
  for (auto it = begin; it != end; ++it) {
    const Kept& kept = *it->second;
    if (kept.tree_depth == tree_depth && kept.seed == seed) return it->second;
  }
  return lists_.end();
}

LabelCache::Lru::iterator LabelCache::Find(const ListSeed& seed, int32_t tree_depth, bool touch) {
  const auto [begin, end] = by_seed_.equal_range(SeedKey(seed));
  for (auto it = begin; it != end; ++it) {
    const Lru::iterator at = it->second;
    if (at->tree_depth != tree_depth || at->seed != seed) continue;
    if (touch) lists_.splice(lists_.begin(), lists_, at);  // iterators stay valid
    return at;
  }
  return lists_.end();
}

void LabelCache::Derive(const std::vector<ListSeed>& seeds, int32_t tree_depth, const std::vector<uint32_t>& lists,
                        const std::vector<uint32_t>& counts, std::vector<uint64_t>& labels,
                        std::vector<uint64_t>& masks, const DerivationPlan& plan) {
  bool refused = counts.size() != lists.size();
  for (uint32_t list : lists) refused = refused || list >= seeds.size();
  // Arguments that would be refused bypass the cache entirely: nothing is copied out or kept for
  // such a call.
  if (refused) {  // the derivation refuses these as it always does
    DeriveListLabels(seeds, tree_depth, lists, counts, labels, masks, plan);
    return;
  }
  // starts[i] is where list i begins in the outputs; counts {3, 0, 2} give starts {0, 3, 3, 5}.
  std::vector<uint64_t> starts(lists.size() + 1, 0);
  for (size_t i = 0; i < lists.size(); ++i) starts[i + 1] = starts[i] + counts[i];
  labels.resize(starts.back());
  masks.resize(starts.back());
  std::vector<uint32_t> firsts(lists.size(), 0);
  TakeKept(seeds, tree_depth, lists, counts, starts, labels.data(), masks.data(), firsts);
  // Runs without the lock, so another call may keep the same list meanwhile; Keep checks for that.
  DeriveListLabelsFrom(seeds, tree_depth, lists, firsts, counts, labels, masks, plan);
  const std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < lists.size(); ++i) {
    // firsts[i] equal to counts[i] means the cache already held every asked position, so only
    // lists with newly derived pairs are offered to Keep.
    if (firsts[i] < counts[i]) {
      Keep(seeds[lists[i]], tree_depth, counts[i], labels.data() + starts[i], masks.data() + starts[i]);
    }
  }
}

void LabelCache::TakeKept(const std::vector<ListSeed>& seeds, int32_t tree_depth, const std::vector<uint32_t>& lists,
                          const std::vector<uint32_t>& counts, const std::vector<uint64_t>& starts,
                          uint64_t* labels, uint64_t* masks, std::vector<uint32_t>& firsts) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < lists.size(); ++i) {
    // A zero count leaves firsts[i] at 0 and does not change the list's place in the use order.
    if (counts[i] == 0) continue;
    const Lru::iterator at = Find(seeds[lists[i]], tree_depth, true);
    if (at == lists_.end()) continue;
    // A kept list longer than asked gives only the asked part; with 10 kept and 4 asked, 4 pairs
    // are copied and firsts[i] becomes 4.
    const uint32_t n = std::min(at->count, counts[i]);
    std::memcpy(labels + starts[i], at->labels(), n * sizeof(uint64_t));
    std::memcpy(masks + starts[i], at->masks(), n * sizeof(uint64_t));
    firsts[i] = n;
  }
}

void LabelCache::Keep(const ListSeed& seed, int32_t tree_depth, uint32_t count, const uint64_t* labels,
                      const uint64_t* masks) {
  // A bound below one list plus one pair keeps nothing.
  if (max_bytes_ < kListBytes + kPairBytes) return;
  // A list keeps at most what the whole bound holds.
  const uint64_t fit = std::min<uint64_t>((max_bytes_ - kListBytes) / kPairBytes, UINT32_MAX);
  const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(count, fit));
  Lru::iterator at = Find(seed, tree_depth, true);
  if (at != lists_.end() && at->count >= wanted) return;  // kept meanwhile by another call
  if (at == lists_.end()) {
    // A new list first needs room for its overhead; end() as spare lets any kept list be evicted.
    if (!MakeRoom(kListBytes, lists_.end())) return;
    lists_.emplace_front(seed, tree_depth);
    at = lists_.begin();
    by_seed_.emplace(SeedKey(seed), at);
    bytes_ += kListBytes;
  }
  Kept& kept = *at;
  if (kept.capacity < wanted) {
    // Room for some growth past this count, so a list that grows a few
    // items between queries is not copied each time.
    const uint64_t roomy = std::min<uint64_t>(fit, std::max<uint64_t>(wanted, kept.capacity + kept.capacity / 2));
    // With capacity 100 and wanted 120, roomy is max(120, 150) = 150, capped by fit; if that does
    // not fit even after evictions, only wanted is tried, and failing that the list keeps its
    // earlier pairs.
    uint64_t capacity = roomy;
    if (!MakeRoom((capacity - kept.capacity) * kPairBytes, at)) {
      capacity = wanted;
      if (!MakeRoom((capacity - kept.capacity) * kPairBytes, at)) return;
    }
    // Copying into fresh storage lets the old pairs be wiped before they are freed.
    std::unique_ptr<uint64_t[]> grown(new uint64_t[2 * capacity]);
    if (kept.pairs) {
      std::memcpy(grown.get(), kept.labels(), kept.count * sizeof(uint64_t));
      std::memcpy(grown.get() + capacity, kept.masks(), kept.count * sizeof(uint64_t));
      OPENSSL_cleanse(kept.pairs.get(), kept.capacity * kPairBytes);
    }
    // The list's overhead was counted when it was made, so only the added pairs are counted here.
    bytes_ += (capacity - kept.capacity) * kPairBytes;
    kept.pairs = std::move(grown);
    kept.capacity = static_cast<uint32_t>(capacity);
  }
  // Only the tail past kept.count is copied, read from the caller's arrays at the same counter
  // positions.
  std::memcpy(kept.labels() + kept.count, labels + kept.count, (wanted - kept.count) * sizeof(uint64_t));
  std::memcpy(kept.masks() + kept.count, masks + kept.count, (wanted - kept.count) * sizeof(uint64_t));
  kept.count = wanted;
}

bool LabelCache::MakeRoom(uint64_t needed, Lru::const_iterator spare) {
  // Evicts from the back, skipping spare so a list being grown never drops itself; false once
  // spare is all that remains.
  while (bytes_ + needed > max_bytes_) {
    if (lists_.empty()) return false;
    Lru::iterator last = std::prev(lists_.end());
    if (last == spare) {
      if (last == lists_.begin()) return false;
      last = std::prev(last);
    }
    Drop(last);
  }
  return true;
}

void LabelCache::Drop(Lru::iterator at) {
  // Several lists may share this prefix, so the entry is matched by iterator rather than by key.
  const auto [begin, end] = by_seed_.equal_range(SeedKey(at->seed));
  for (auto it = begin; it != end; ++it) {
    if (it->second == at) {
      by_seed_.erase(it);
      break;
    }
  }
  // Subtracts exactly what Keep counted for this list: its overhead plus its capacity in pairs.
  bytes_ -= kListBytes + static_cast<uint64_t>(at->capacity) * kPairBytes;
  lists_.erase(at);  // wipes its pairs and seed
}

}  // namespace tavrel
