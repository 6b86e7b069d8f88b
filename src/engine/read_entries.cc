// IndexEngine::ReadEntriesShared: a cold fetch's label entries and record
// views read by the workers that derive the labels, so that the lookups
// share the derivation's region instead of running after it on one thread.
#include <algorithm>
#include <atomic>

#include "engine/codec.h"
#include "engine/index_engine.h"

namespace tavrel {

namespace {

// Keys a worker looks up at a time (its views stay on its stack).
constexpr size_t kLookupRun = 256;

}  // namespace

bool IndexEngine::ReadEntriesShared(const SeedSelection& seeds, const std::vector<uint32_t>& counts,
                                    std::vector<uint64_t>& keys, std::vector<backing_store::StoredBytes>& records) {
  if (item_id_size_ != static_cast<int64_t>(kLabelEntrySize)) return false;
  const std::unique_ptr<const backing_store::SharedReader> entry_reader = index_store_->ReaderForThreads();
  const std::unique_ptr<const backing_store::SharedReader> record_reader = data_store_->ReaderForThreads();
  if (!entry_reader || !record_reader || entry_reader->item_size() != kLabelEntrySize) return false;
  uint64_t total = 0;
  for (uint32_t count : counts) total += count;
  keys.resize(total);
  records.resize(total);
  std::vector<uint64_t> labels;
  std::vector<uint64_t> masks;
  std::atomic<bool> odd_entry{false};
  DeriveListLabels(seeds.seeds, static_cast<int32_t>(tree_depth_), seeds.positions, counts, labels, masks,
                   [&](uint64_t begin, uint64_t end) {
                     backing_store::StoredBytes entries[kLookupRun];
                     for (uint64_t at = begin; at < end; at += kLookupRun) {
                       const size_t n = static_cast<size_t>(std::min<uint64_t>(kLookupRun, end - at));
                       entry_reader->ViewEach(labels.data() + at, n, entries);
                       for (size_t r = 0; r < n; ++r) {
                         // An absent entry reads as zero bytes, as the store calls give it.
                         uint64_t value = 0;
                         if (entries[r].data != nullptr) {
                           if (entries[r].size == kLabelEntrySize) {
                             value = DecodeFixed64(entries[r].data);
                           } else {
                             odd_entry.store(true, std::memory_order_relaxed);
                           }
                         }
                         keys[at + r] = value ^ masks[at + r];
                       }
                       record_reader->ViewEach(keys.data() + at, n, records.data() + at);
                     }
                   });
  if (odd_entry.load()) {
    keys.clear();
    records.clear();
    return false;
  }
  return true;
}

}  // namespace tavrel
