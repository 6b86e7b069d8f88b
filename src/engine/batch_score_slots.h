// BatchScoreSlots: cold fetch slots for a query batch whose records are
// scored as they are decrypted, by the worker that decrypts them, against
// every query of the batch that probes the record's list. No payload is
// kept, so the scan reads no block of payloads back from memory.
//
// Scoring goes by entry: entry e is the e-th label entry of the fetched
// lists, list after list. Only records viewed in the store are scored (each
// entry is then decrypted into its own slot); records read through the
// store calls are parsed but not scored, and the caller then learns from
// scored() that the scores do not stand for the rows. Rows left out
// (deleted or unreadable records, an item met twice) make the rows a
// subsequence of the entries: row_entries() then gives each row's entry.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/cold_fetch_slots.h"

namespace tavrel {

// Scores entry e's payload; called from the decrypting workers at once,
// never twice for one entry. Must not throw.
using EntryScore = std::function<void(uint64_t entry, const uint8_t* payload)>;

class BatchScoreSlots : public ItemSlots {
 public:
  // Names come later unless the records turn out not to be viewed. Slot i
  // is scored as entry first_entry + i (a fetch of a chunk of a request's
  // lists numbers its entries from the chunk's first).
  BatchScoreSlots(uint64_t payload_size, const EntryScore& score, FetchScratch& scratch, uint64_t first_entry = 0)
      : ItemSlots(scratch, true), payload_size_(payload_size), score_(score), first_entry_(first_entry) {}

  // Whether every read entry's record was viewed and scored.
  bool scored() const { return viewed_; }
  // Each row's entry when rows were left out; empty when row i is entry i.
  std::vector<uint64_t>& row_entries() { return row_entries_; }

  void Make(size_t n) {
    if (!Holds(n)) Resize(n);
  }
  // Viewed records are named later, as one query's scored fetch does.
  void SetViewed(bool viewed) {
    viewed_ = viewed;
    SetNamesLater(viewed);
  }
  void Parse(size_t i, const uint8_t* plaintext, uint64_t size) {
    DataRecordView view;
    if (!ParseInto(i, plaintext, size, payload_size_, view)) return;
    if (viewed_) score_(first_entry_ + i, view.payload.data);
    MarkRead(i);
  }
  void Wipe() {}
  void HandOver(FetchedLists& out, uint64_t) { MoveNamesTo(out.rows); }
  void BeginCompact(FetchedLists& out, uint64_t rows) {
    ReserveNames(out.rows, rows);
    row_entries_.reserve(rows);
  }
  void Append(FetchedLists& out, size_t i) {
    AppendNamesTo(out.rows, i);
    row_entries_.push_back(i);
  }
  void EndCompact(FetchedLists& out, uint64_t) { out.rows.payloads.rows = 0; }

 private:
  uint64_t payload_size_;
  const EntryScore& score_;
  uint64_t first_entry_;
  bool viewed_ = false;
  std::vector<uint64_t> row_entries_;
};

}  // namespace tavrel
