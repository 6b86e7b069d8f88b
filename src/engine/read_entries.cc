// A cold fetch's reads. ReadEntriesShared: label entries and record views
// read by the workers that derive the labels, so that the lookups share the
// derivation's region instead of running after it on one thread.
// ReadEntriesByLabels: the same entries through the store call.
// ReadRecordRuns: the records of distinct keys through the store calls.
// ReadEntriesAndRecords: each group's records read through the store call
// on a thread of their own as soon as the group's entries are in.
#include "engine/read_entries.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "base/parallel_errors.h"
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
// A fetch that reads its records beside its label entries holds all of its
// ciphertexts at once: at most this many bytes of them (a record's are
// its payload and about this much more: framing, IV and tag, a short id).
constexpr uint64_t kMostHeldRecordBytes = uint64_t{64} << 20;
constexpr uint64_t kRecordOverhead = 64;
// Such a fetch's groups: about this many, of at least this many entries,
// so that the first group's records are asked for early and each call
// stays worth its round trip.
constexpr uint64_t kRecordGroups = 3;
constexpr uint64_t kLeastRecordGroup = 4096;

// DeriveListLabels for the selected lists, through the kept pairs when the
// source has them.
void DeriveEntryLabels(const EntrySource& from, const std::vector<ListSeed>& seeds,
                       const std::vector<uint32_t>& lists, const std::vector<uint32_t>& counts, LabelRoom& out,
                       const DerivationPlan& plan) {
  if (from.labels != nullptr) {
    from.labels->Derive(seeds, from.tree_depth, lists, counts, out.labels, out.masks, plan);
  } else {
    DeriveListLabels(seeds, from.tree_depth, lists, counts, out.labels, out.masks, plan);
  }
}

// Records read from a store that copies them, per call: a quarter of the
// fetch's records, so that three of four runs are read while another is
// decrypted, within bounds that keep each call worth its round trip (a
// call to a server costs about a millisecond beside its rows: bench/run.sh
// store-trace) and the ciphertexts held at once small.
size_t RecordRunLength(size_t records) {
  constexpr size_t kLeastRun = 8192;
  return std::min(kRecordRun, std::max(kLeastRun, (records + 3) / 4));
}

// Lists [begin, end) of a fetch, holding entries [first, first + count).
struct ListGroup {
  size_t begin = 0;
  size_t end = 0;
  uint64_t first = 0;
  uint64_t count = 0;
};

// The fetch's lists in groups of about total / `parts` entries each (at
// least `least`, and whole lists), so that one group's entries are read
// while the next group's labels are derived.
std::vector<ListGroup> GroupLists(const std::vector<uint32_t>& counts, uint64_t total, uint64_t parts,
                                  uint64_t least) {
  const uint64_t want = std::max<uint64_t>(least, (total + parts - 1) / parts);
  std::vector<ListGroup> groups;
  ListGroup group;
  for (size_t i = 0; i < counts.size(); ++i) {
    group.count += counts[i];
    group.end = i + 1;
    if (group.count >= want || i + 1 == counts.size()) {
      groups.push_back(group);
      group = ListGroup{i + 1, i + 1, group.first + group.count, 0};
    }
  }
  return groups;
}

// One group's labels and masks, with the group's lists and counts.
struct GroupLabels {
  std::vector<uint32_t> positions;
  std::vector<uint32_t> counts;
  LabelRoom room;
};

void DeriveGroupLabels(const EntrySource& from, const SeedSelection& seeds, const std::vector<uint32_t>& counts,
                       const ListGroup& group, GroupLabels& out, const std::function<void()>& beside) {
  out.positions.assign(seeds.positions.begin() + group.begin, seeds.positions.begin() + group.end);
  out.counts.assign(counts.begin() + group.begin, counts.begin() + group.end);
  DeriveEntryLabels(from, seeds.seeds, out.positions, out.counts, out.room,
                    DerivationPlan(RegionPlan::Alone(from.busy_team), nullptr, beside));
}

// The data keys of one group's entries, through the INDEX store's call,
// into keys[group.first, group.first + group.count).
void ReadGroupEntries(const EntrySource& from, const ListGroup& group, const GroupLabels& derived,
                      std::vector<uint64_t>& keys) {
  if (group.count == 0) return;
  const Matrix<uint8_t> entries = from.index_store->BatchGetItems(derived.room.labels);
  if (entries.cols != kLabelEntrySize) {
    LogAndThrow<std::invalid_argument>(*from.logger, "Invalid encrypted item ID size",
                                       "Invalid encrypted item ID size\nExpected: " + std::to_string(kLabelEntrySize) +
                                           "\nActual: " + std::to_string(entries.cols));
  }
  if (entries.rows != group.count || entries.data.size() != group.count * kLabelEntrySize) {
    throw std::runtime_error("The index backing store returned " + std::to_string(entries.rows) +
                             " label entries for " + std::to_string(group.count) + " labels");
  }
  uint64_t* out = keys.data() + group.first;
  for (uint64_t e = 0; e < group.count; ++e) out[e] = DecodeFixed64(entries.Row(e)) ^ derived.room.masks[e];
}

// A run of records as the store call gives them: keys, bytes and views.
struct RecordRun {
  std::vector<uint64_t> keys;
  std::vector<uint8_t> bytes;
  std::vector<ByteView> views;
};

void ViewRecordRun(const EntrySource& from, const std::vector<uint64_t>& keys, size_t first, size_t count,
                   RecordRun& run) {
  const bool whole = first == 0 && count == keys.size();
  if (!whole) run.keys.assign(keys.begin() + first, keys.begin() + first + count);
  from.data_store->SpeedHooks().BatchViewVariable(whole ? keys : run.keys, run.bytes, run.views);
  if (run.views.size() != count) {
    throw std::runtime_error("The data backing store returned " + std::to_string(run.views.size()) + " values for " +
                             std::to_string(count) + " keys");
  }
}

// Each group's entries through the INDEX store's call, into `keys`: group
// g's labels are derived while the calling thread reads group g - 1's
// entries from the store, then read(g - 1) runs; a failed read is the
// earlier failure.
void ReadGroupsOfEntries(const EntrySource& from, const SeedSelection& seeds, const std::vector<uint32_t>& counts,
                         const std::vector<ListGroup>& groups, std::vector<uint64_t>& keys,
                         const std::function<void(size_t)>& read) {
  GroupLabels rooms[2];
  ParallelErrors read_failed;
  for (size_t g = 0; g <= groups.size(); ++g) {
    std::function<void()> read_before;
    if (g > 0) {
      read_before = [&, g] {
        read_failed.Run([&] {
          ReadGroupEntries(from, groups[g - 1], rooms[(g - 1) & 1], keys);
          if (read) read(g - 1);
        });
      };
    }
    if (g == groups.size()) {
      if (read_before) read_before();
    } else {
      try {
        DeriveGroupLabels(from, seeds, counts, groups[g], rooms[g & 1], read_before);
      } catch (...) {
        if (!read_failed.Failed()) throw;
      }
    }
    read_failed.RethrowIfAny();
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
  DeriveEntryLabels(from, seeds.seeds, seeds.positions, counts, room,
                    DerivationPlan(region, look_up, std::move(beside)));
  if (odd_entry.load()) {
    keys.clear();
    if (records != nullptr) records->clear();
    return false;
  }
  return true;
}

std::vector<uint64_t> ReadEntriesByLabels(const EntrySource& from, const SeedSelection& seeds,
                                          const std::vector<uint32_t>& counts, uint64_t total) {
  std::vector<uint64_t> keys(total);
  // Groups of a quarter of the entries, at least as many as RecordRunLength's runs.
  ReadGroupsOfEntries(from, seeds, counts, GroupLists(counts, total, 4, 8192), keys, nullptr);
  return keys;
}

bool ReadEntriesAndRecords(const EntrySource& from, const SeedSelection& seeds, const std::vector<uint32_t>& counts,
                           uint64_t total, std::vector<uint64_t>& keys, std::vector<ByteView>& records,
                           HeldRecordRuns& held, const OpenRecords& open) {
  if (!from.index_store->SpeedHooks().Capabilities().reads_alongside_others ||
      !from.data_store->SpeedHooks().Capabilities().reads_alongside_others ||
      total * (from.payload_size + kRecordOverhead) > kMostHeldRecordBytes) {
    return false;
  }
  const std::vector<ListGroup> groups = GroupLists(counts, total, kRecordGroups, kLeastRecordGroup);
  if (held.runs.size() < groups.size()) held.runs.resize(groups.size());
  std::optional<RecordReader> reader;
  try {
    reader.emplace(*from.data_store, held);
  } catch (const std::system_error&) {
    return false;
  }
  keys.assign(total, 0);
  // A group's records are read, entry by entry, as soon as its keys are in,
  // while the calling thread reads the next group's entries.
  ReadGroupsOfEntries(from, seeds, counts, groups, keys, [&](size_t g) {
    const ListGroup& group = groups[g];
    held.runs[g].keys.assign(keys.begin() + group.first, keys.begin() + group.first + group.count);
    reader->Hand(g);
  });
  records.assign(total, ByteView());
  for (size_t g = 0; g < groups.size(); ++g) {
    reader->Await(g);
    const std::vector<ByteView>& views = held.runs[g].views;
    std::copy(views.begin(), views.end(), records.begin() + groups[g].first);
    open(groups[g].first, views);
  }
  return true;
}


void ReadRecordRuns(const EntrySource& from, const std::vector<uint64_t>& keys, const PlaintextUse& use,
                    std::vector<uint8_t>& stored) {
  // A store that shows its values where it keeps them holds no copy for
  // us, so every record is read and decrypted in one run; from any other
  // the ciphertexts held at once stay bounded, and the calling thread reads
  // the next run while the workers decrypt this one.
  const size_t n = keys.size();
  if (n == 0) return;
  const size_t run_length = from.data_store->SpeedHooks().Capabilities().views_in_place ? n : RecordRunLength(n);
  RecordRun runs[2];
  ViewRecordRun(from, keys, 0, std::min(run_length, n), runs[0]);
  ParallelErrors read_failed;
  for (size_t first = 0, at = 0; first < n; first += run_length, at ^= 1) {
    const size_t count = std::min(run_length, n - first);
    const size_t next = first + count;
    std::function<void()> read_next;
    if (next < n) {
      read_next = [&, next, at] {
        read_failed.Run([&] { ViewRecordRun(from, keys, next, std::min(run_length, n - next), runs[at ^ 1]); });
      };
    }
    // A failure of this run's records comes before one of the next run's read.
    DecryptEach(
        runs[at].views, from.data_key,
        [&, first](uint64_t r, const uint8_t* plaintext, uint64_t size) { use(first + r, plaintext, size); },
        WorkPlan(RegionPlan::Alone(from.busy_team), read_next));
    for (size_t r = 0; r < count; ++r) stored[first + r] = runs[at].views[r].size != 0;
    read_failed.RethrowIfAny();
  }
}

}  // namespace tavrel
