// A cold fetch's reads. ReadEntriesShared: label entries and record views
// read by the workers that derive the labels, so that the lookups share the
// derivation's region instead of running after it on one thread.
// ReadEntriesByLabels: the same entries through the store call.
// ReadRecordRuns: the records of distinct keys through the store calls.
#include "engine/read_entries.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/parallel_work.h"
#include "engine/codec.h"
#include "engine/labels.h"
#include "engine/work_costs.h"

namespace tavrel {

namespace {

// Keys a worker looks up at a time (its views stay on its stack).
constexpr size_t kLookupRun = 256;
// Records read from a store that copies them, per call.
constexpr size_t kRecordRun = 16384;

// DeriveListLabels for the selected lists, through the kept pairs when the
// source has them.
void DeriveEntryLabels(const EntrySource& from, const SeedSelection& seeds, const std::vector<uint32_t>& counts,
                       std::vector<uint64_t>& labels, std::vector<uint64_t>& masks, const DerivationPlan& plan) {
  if (from.labels != nullptr) {
    from.labels->Derive(seeds.seeds, from.tree_depth, seeds.positions, counts, labels, masks, plan);
  } else {
    DeriveListLabels(seeds.seeds, from.tree_depth, seeds.positions, counts, labels, masks, plan);
  }
}

}  // namespace

bool ReadEntriesShared(const EntrySource& from, const SeedSelection& seeds, const std::vector<uint32_t>& counts,
                       std::vector<uint64_t>& keys, std::vector<ByteView>* records,
                       std::function<void()> beside) {
  if (from.entry_size != static_cast<int64_t>(kLabelEntrySize)) return false;
  const std::unique_ptr<const backing_store::SharedReader> entry_reader = from.index_store->SpeedHooks().ReaderForThreads();
  const std::unique_ptr<const backing_store::SharedReader> record_reader =
      records != nullptr ? from.data_store->SpeedHooks().ReaderForThreads() : nullptr;
  if (!entry_reader || (records != nullptr && !record_reader) || entry_reader->item_size() != kLabelEntrySize) {
    return false;
  }
  uint64_t total = 0;
  for (uint32_t count : counts) total += count;
  keys.resize(total);
  if (records != nullptr) records->resize(total);
  LabelRoom own_room;
  LabelRoom& room = from.label_room != nullptr ? *from.label_room : own_room;
  std::vector<uint64_t>& labels = room.labels;
  std::vector<uint64_t>& masks = room.masks;
  std::atomic<bool> odd_entry{false};
  // Each entry's lookups (its label entry, and its record when viewed) take
  // the region's workers beside the labels; with the labels kept they are
  // the region's work, split in claimed pieces.
  RegionPlan region = RegionPlan::Claimed(from.busy_team);
  region.added_ns_per_item = kStoreLookupNs * (record_reader ? 2.0 : 1.0);
  const auto look_up = [&](uint64_t begin, uint64_t end) {
    ByteView entries[kLookupRun];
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
      if (record_reader) record_reader->ViewEach(keys.data() + at, n, records->data() + at);
    }
  };
  DeriveEntryLabels(from, seeds, counts, labels, masks, DerivationPlan(region, look_up, std::move(beside)));
  if (odd_entry.load()) {
    keys.clear();
    if (records != nullptr) records->clear();
    return false;
  }
  return true;
}

std::vector<uint64_t> ReadEntriesByLabels(const EntrySource& from, const SeedSelection& seeds,
                                          const std::vector<uint32_t>& counts, uint64_t total) {
  std::vector<uint64_t> labels;
  std::vector<uint64_t> masks;
  DeriveEntryLabels(from, seeds, counts, labels, masks, DerivationPlan(RegionPlan::Alone(from.busy_team)));
  const Matrix<uint8_t> entries = from.index_store->BatchGetItems(labels);
  if (entries.cols != kLabelEntrySize) {
    LogAndThrow<std::invalid_argument>(*from.logger, "Invalid encrypted item ID size",
                                       "Invalid encrypted item ID size\nExpected: " + std::to_string(kLabelEntrySize) +
                                           "\nActual: " + std::to_string(entries.cols));
  }
  if (entries.rows != total || entries.data.size() != total * kLabelEntrySize) {
    throw std::runtime_error("The index backing store returned " + std::to_string(entries.rows) +
                             " label entries for " + std::to_string(total) + " labels");
  }
  std::vector<uint64_t> keys(total);
  for (uint64_t e = 0; e < total; ++e) keys[e] = DecodeFixed64(entries.Row(e)) ^ masks[e];
  return keys;
}

void ReadRecordRuns(const EntrySource& from, const std::vector<uint64_t>& keys, const PlaintextUse& use,
                    std::vector<uint8_t>& stored) {
  // A store that shows its values where it keeps them holds no copy for
  // us, so every record is read and decrypted in one run; from any other
  // the ciphertexts held at once stay bounded.
  const size_t n = keys.size();
  const size_t run_length = from.data_store->SpeedHooks().Capabilities().views_in_place ? std::max<size_t>(n, 1) : kRecordRun;
  std::vector<uint64_t> run_keys;
  std::vector<uint8_t> run_bytes;  // the run's ciphertexts when the store copies them
  std::vector<ByteView> run_views;
  for (size_t first = 0; first < n; first += run_length) {
    const size_t count = std::min(run_length, n - first);
    if (count != n) run_keys.assign(keys.begin() + first, keys.begin() + first + count);
    from.data_store->SpeedHooks().BatchViewVariable(count == n ? keys : run_keys, run_bytes, run_views);
    if (run_views.size() != count) {
      throw std::runtime_error("The data backing store returned " + std::to_string(run_views.size()) + " values for " +
                               std::to_string(count) + " keys");
    }
    DecryptEach(
        run_views, from.data_key,
        [&](uint64_t r, const uint8_t* plaintext, uint64_t size) { use(first + r, plaintext, size); },
        WorkPlan(RegionPlan::Alone(from.busy_team)));
    for (size_t r = 0; r < count; ++r) stored[first + r] = run_views[r].size != 0;
  }
}

}  // namespace tavrel
