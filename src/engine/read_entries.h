// A cold fetch's reads from the stores: each entry's data key (through the
// workers that derive the labels, or through the store call) and the
// records under data keys.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/byte_view.h"
#include "base/sleeping_team.h"
#include "core/logger.h"
#include "engine/crypto/crypto.h"
#include "engine/label_cache.h"
#include "engine/list_seeds.h"
#include "engine/record_reader.h"
#include "stores/keystore.h"

namespace tavrel {

// Each entry's label and mask, list after list, while a read uses them.
struct LabelRoom {
  std::vector<uint64_t> labels;
  std::vector<uint64_t> masks;
};

// What the reads of one call use of an engine: its INDEX and DATA stores,
// its record key and sizes, the team its regions take on a busy machine and
// its logger. Borrowed for the call.
struct EntrySource {
  backing_store::Keystore* index_store = nullptr;
  backing_store::Keystore* data_store = nullptr;
  const uint8_t* data_key = nullptr;
  int32_t tree_depth = 0;
  int64_t entry_size = 0;     // the index's label-entry width
  uint64_t payload_size = 0;  // the width of a record's payload
  SleepingTeam* busy_team = nullptr;
  Logger* logger = nullptr;
  // The label pairs kept from earlier reads, which a read copies instead of
  // deriving and adds to; none: every label is derived.
  LabelCache* labels = nullptr;
  // Where a read derives each entry's label and mask, kept by the caller
  // from read to read; none: arrays of the read's own.
  LabelRoom* label_room = nullptr;
};

// With stores that threads may read at once (in-process ones): derives the
// labels of counts[i] entries of each selected list and, in the same
// region, reads each entry's data key into `keys` and, unless `records` is
// null, views its record in `records` (both one per entry, list after
// list), while the calling thread runs `beside` (see DeriveListLabels).
// False, with nothing read (and `beside` perhaps not run), when a store
// offers no such reader, label entries are not kLabelEntrySize wide (by the
// index's sizes or the INDEX store's), or a stored entry has another size:
// the store calls then read (and report) them.
bool ReadEntriesShared(const EntrySource& from, const SeedSelection& seeds, const std::vector<uint32_t>& counts,
                       std::vector<uint64_t>& keys, std::vector<ByteView>* records,
                       std::function<void()> beside);

// Each entry's data key through the INDEX store's call: the labels of
// counts[i] entries of each selected list, `total` in all, derived and
// looked up. An entry width other than kLabelEntrySize is
// std::invalid_argument (logged), another number of entries than labels
// std::runtime_error.
std::vector<uint64_t> ReadEntriesByLabels(const EntrySource& from, const SeedSelection& seeds,
                                          const std::vector<uint32_t>& counts, uint64_t total);

// Opens the records of a fetch's entries [first, first + views.size()).
using OpenRecords = std::function<void(uint64_t first, const std::vector<ByteView>& views)>;

// With INDEX and DATA stores whose reads may run beside each other's
// (reads_alongside_others) and a fetch whose ciphertexts fit a bound (64
// MiB, a single query's many times over): reads each entry's data key as ReadEntriesByLabels
// does, a group of whole lists at a time, and as soon as a group's keys are
// in, its records, entry by entry, through the DATA store's call on a
// thread of their own (RecordReader); then hands each group's records, in
// order, to open() on the calling thread while later groups are read.
// `keys` and `records` get one element per entry, the records viewing into
// `held`, which the caller keeps while anything views them. False, with
// nothing read, when the stores or the fetch's size do not allow it.
// Failures: an entry read's first, else the first failed group of records
// in order, else open()'s; the reads stop with it.
bool ReadEntriesAndRecords(const EntrySource& from, const SeedSelection& seeds, const std::vector<uint32_t>& counts,
                           uint64_t total, std::vector<uint64_t>& keys, std::vector<ByteView>& records,
                           HeldRecordRuns& held, const OpenRecords& open);

// Views the records under `keys` a bounded run at a time (all at once from
// a store that views in place) and decrypts each run, handing record i's
// plaintext to use(i, ...) from the workers; stored[i] (sized by the
// caller) becomes 1 where a record is stored. Throws store and cipher
// failures.
void ReadRecordRuns(const EntrySource& from, const std::vector<uint64_t>& keys, const PlaintextUse& use,
                    std::vector<uint8_t>& stored);

}  // namespace tavrel
