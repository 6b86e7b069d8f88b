#include "engine/cold_fetch.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/crypto/crypto.h"
#include "engine/entry_order.h"

namespace tavrel {
namespace {

// Each entry's data key and, when the records were viewed beside it, each
// entry's record in the store (or as copied out of it): arrays of the
// fetch's scratch. `opened`: the records were decrypted into the slots as
// they came in.
struct EntryKeys {
  std::vector<uint64_t>& keys;
  std::vector<ByteView>& records;
  bool opened = false;
  bool viewed() const { return !records.empty(); }
};

void OrderByEntry(const EntryKeys& entries, const std::vector<uint32_t>& counts, FetchScratch& scratch) {
  OrderEntries(entries.keys, counts, /*by_entry=*/true, scratch.order, scratch.order_scratch);
}

// Step 1 from stores that read beside each other: each group's records are
// decrypted into the entries' slots while the next group's are read, the
// first group's beside the ordering of every entry (all keys are in by
// then).
template <typename Slots>
bool ReadAndOpenRecords(const EntrySource& from, const ColdFetchRequest& request, const SeedSelection& seeds,
                        uint64_t total, Slots& slots, FetchScratch& scratch, EntryKeys& entries) {
  bool ordered = false;
  const auto open = [&](uint64_t first, const std::vector<ByteView>& views) {
    if (!ordered) {
      slots.SetViewed(true);
      slots.Make(total);
    }
    const auto parse = [&slots, first](uint64_t i, const uint8_t* plaintext, uint64_t size) {
      slots.Parse(static_cast<size_t>(first + i), plaintext, size);
    };
    std::function<void()> beside;
    if (!ordered) beside = [&] { OrderByEntry(entries, request.counts, scratch); };
    ordered = true;
    DecryptRuns(views, from.data_key, EachPlaintext(parse), WorkPlan(RegionPlan::Claimed(from.busy_team), beside),
                &scratch.plaintexts);
  };
  try {
    entries.opened = ReadEntriesAndRecords(from, seeds, request.counts, total, entries.keys, entries.records,
                                           scratch.held_records, open);
  } catch (...) {
    if (ordered) slots.Wipe();
    throw;
  }
  return entries.opened;
}

// Step 1. The slots for every entry are made beside the label derivation
// when the records are viewed there.
template <typename Slots>
EntryKeys ReadEntryKeys(const EntrySource& from, const ColdFetchRequest& request, uint64_t total, Slots& slots,
                        FetchScratch& scratch) {
  const SeedSelection seeds = request.select_seeds();
  EntryKeys entries{scratch.keys, scratch.records};
  entries.records.clear();
  if (!ReadEntriesShared(from, seeds, request.counts, entries.keys, &entries.records, [&] { slots.Make(total); }) &&
      !ReadAndOpenRecords(from, request, seeds, total, slots, scratch, entries)) {
    entries.keys = ReadEntriesByLabels(from, seeds, request.counts, total);
  }
  return entries;
}

// Entries whose record was stored (viewed, so one slot per entry) but did
// not parse, counted once per item.
template <typename Slots>
uint64_t UnreadableEntries(const EntryOrder& order, const std::vector<ByteView>& records, const Slots& slots) {
  uint64_t unreadable = 0;
  for (uint32_t e : order.first_entry) unreadable += records[e].size != 0 && !slots.readable(e);
  return unreadable;
}

// Step 2. Each distinct item is read and decrypted once, except when every
// entry's record is already viewed: then each entry's record is decrypted
// into the entry's slot while the calling thread finds the distinct items
// beside the other workers, and only an item met twice (rare) is decrypted
// twice. One decryption pass decrypts each record into its worker's
// scratch buffer and parses it straight into the item's slot: no plaintext
// is allocated per item, and viewed records are parsed a run at a time in
// a loop of their own, with no call through a function per record.
// Returns the records that were stored but could not be read.
template <typename Slots>
uint64_t DecryptEntries(const EntrySource& from, const std::vector<uint32_t>& counts, const EntryKeys& entries,
                        Slots& slots, FetchScratch& scratch) {
  const bool viewed = entries.viewed();
  slots.SetViewed(viewed);
  EntryOrder& order = scratch.order;
  const auto order_entries = [&](bool by_entry) {
    OrderEntries(entries.keys, counts, by_entry, order, scratch.order_scratch);
  };
  if (!viewed) order_entries(false);
  slots.Make(viewed ? entries.keys.size() : order.distinct.size());
  const auto parse = [&slots](uint64_t i, const uint8_t* plaintext, uint64_t size) {
    slots.Parse(static_cast<size_t>(i), plaintext, size);
  };
  try {
    if (viewed) {
      DecryptRuns(entries.records, from.data_key, EachPlaintext(parse),
                  WorkPlan(RegionPlan::Claimed(from.busy_team), [&] { order_entries(true); }), &scratch.plaintexts);
      return UnreadableEntries(order, entries.records, slots);
    }
    std::vector<uint8_t> stored(slots.size(), 0);
    ReadRecordRuns(from, order.distinct, parse, stored);
    uint64_t unreadable = 0;
    for (size_t i = 0; i < slots.size(); ++i) unreadable += stored[i] && !slots.readable(i);
    return unreadable;
  } catch (...) {
    slots.Wipe();
    throw;
  }
}

// Step 2, or what is left of it when step 1 opened the records.
template <typename Slots>
const EntryOrder& DecryptIntoSlots(const EntrySource& from, const std::vector<uint32_t>& counts,
                                   const EntryKeys& entries, Slots& slots, FetchScratch& scratch) {
  const uint64_t unreadable = entries.opened ? UnreadableEntries(scratch.order, entries.records, slots)
                                             : DecryptEntries(from, counts, entries, slots, scratch);
  if (unreadable != 0) {
    from.logger->Warning("Left out " + std::to_string(unreadable) + " item records that could not be read");
  }
  return scratch.order;
}

// Step 3. moved[k] = 1 for each list k whose kept items include one whose
// record names another list.
void MarkMovedLists(const EntryOrder& order, const ItemSlots& slots, const std::vector<uint32_t>& lists,
                    std::vector<uint8_t>& moved) {
  size_t next = 0;
  for (size_t k = 0; k < lists.size(); ++k) {
    for (; next < order.list_end[k]; ++next) {
      const uint32_t i = order.taken[next];
      if (slots.readable(i) && slots.record_list(i) != lists[k]) moved[k] = 1;
    }
  }
}

// Step 4. The slots are the rows when every item comes once, in the order
// it was read, and was read and offered; otherwise the offered items are
// copied out list by list. Moved lists (step 3) count every read item, so
// a keep test does not change which requests need the merge.
template <typename Slots>
void TakeRows(const EntryOrder& order, std::vector<ByteView>& records, Slots& slots, FetchedLists& out) {
  const std::vector<uint32_t>& taken = order.taken;
  uint64_t rows = 0;
  bool in_place = taken.size() == slots.size();
  for (size_t j = 0; j < taken.size(); ++j) {
    rows += slots.offered(taken[j]);
    in_place = in_place && taken[j] == j && slots.offered(j);
  }
  const bool names_later = slots.names_later();
  if (in_place) {
    for (size_t k = 0; k < order.list_end.size(); ++k) out.rows.token_indices[k + 1] = order.list_end[k];
    if (names_later) out.records = std::move(records);
    slots.HandOver(out, rows);
    return;
  }
  slots.BeginCompact(out, rows);
  if (names_later) out.records.reserve(rows);
  size_t next = 0;
  uint64_t appended = 0;
  for (size_t k = 0; k < order.list_end.size(); ++k) {
    for (; next < order.list_end[k]; ++next) {
      const uint32_t i = taken[next];
      if (!slots.offered(i)) continue;
      slots.Append(out, i);
      if (names_later) out.records.push_back(records[i]);
      ++appended;
    }
    out.rows.token_indices[k + 1] = appended;
  }
  slots.EndCompact(out, rows);
}

template <typename Slots>
FetchedLists FetchInto(EntrySource from, const ColdFetchRequest& request, Slots& slots, FetchScratch& scratch) {
  const size_t m = request.lists.size();
  if (request.counts.size() != m) throw std::invalid_argument("A cold fetch needs one counter per list");
  uint64_t total = 0;
  for (uint32_t count : request.counts) total += count;
  FetchedLists out;
  out.moved.assign(m, 0);
  out.rows.token_indices.assign(m + 1, 0);
  out.rows.payloads.cols = from.payload_size;
  if (total == 0) return out;
  from.label_room = &scratch.label_room;
  EntryKeys entries = ReadEntryKeys(from, request, total, slots, scratch);
  const EntryOrder& order = DecryptIntoSlots(from, request.counts, entries, slots, scratch);
  MarkMovedLists(order, slots, request.lists, out.moved);
  out.shared_items = order.shared_items;
  TakeRows(order, entries.records, slots, out);
  return out;
}

}  // namespace

FetchedLists FetchCold(const EntrySource& from, const ColdFetchRequest& request, RowSlots& slots,
                       FetchScratch& scratch) {
  return FetchInto(from, request, slots, scratch);
}

FetchedLists FetchCold(const EntrySource& from, const ColdFetchRequest& request, BlockSlots& slots,
                       FetchScratch& scratch) {
  return FetchInto(from, request, slots, scratch);
}

FetchedLists FetchCold(const EntrySource& from, const ColdFetchRequest& request, ScoreSlots& slots,
                       FetchScratch& scratch) {
  return FetchInto(from, request, slots, scratch);
}

FetchedLists FetchCold(const EntrySource& from, const ColdFetchRequest& request, BatchScoreSlots& slots,
                       FetchScratch& scratch) {
  return FetchInto(from, request, slots, scratch);
}

}  // namespace tavrel
