// BatchScoreSlots: cold fetch slots for a query batch whose records are
// scored as they are decrypted, by the worker that decrypts them, against
// every query of the batch that probes the record's list. No payload is
// kept, so the scan reads no block of payloads back from memory.
//
// Scoring goes by entry: entry e is the e-th label entry of the fetched
// lists, list after list. Only records viewed in the store are scored (each
// entry is then decrypted into its own slot); records read through the
// store calls are parsed but not scored, and the caller then learns from
// scored_in_place() that the scores do not stand for the rows.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/cold_fetch_slots.h"
#include "engine/spare_names.h"

namespace tavrel {

// Scores entry e's payload; called from the decrypting workers at once,
// never twice for one entry. Must not throw.
using EntryScore = std::function<void(uint64_t entry, const uint8_t* payload)>;

class BatchScoreSlots : public ItemSlots {
 public:
  BatchScoreSlots(uint64_t payload_size, const EntryScore& score, SpareNames& spare)
      : payload_size_(payload_size), score_(score), spare_(spare) {}

  // Whether every entry's record was viewed, scored and handed over in
  // entry order: item i of the rows is then entry i.
  bool scored_in_place() const { return viewed_ && handed_over_; }

  void Make(size_t n) {
    if (Holds(n)) return;
    // Starts from the slots the last scored fetch gave back, every one empty.
    if (ids_.empty() && texts_.empty()) spare_.Take(ids_, texts_);
    Resize(n);
  }
  // Viewed records are named later, as one query's scored fetch does.
  void SetViewed(bool viewed) {
    viewed_ = viewed;
    names_later_ = viewed;
  }
  void Parse(size_t i, const uint8_t* plaintext, uint64_t size) {
    DataRecordView view;
    if (!ParseInto(i, plaintext, size, payload_size_, view)) return;
    if (viewed_) score_(i, view.payload.data);
    MarkRead(i);
  }
  void Wipe() {}
  void HandOver(FetchedLists& out, uint64_t) {
    MoveNamesTo(out.rows);
    handed_over_ = true;
  }
  void BeginCompact(FetchedLists& out, uint64_t rows) { ReserveNames(out.rows, rows); }
  void Append(FetchedLists& out, size_t i) { AppendNamesTo(out.rows, i); }
  void EndCompact(FetchedLists& out, uint64_t) { out.rows.payloads.rows = 0; }

 private:
  uint64_t payload_size_;
  const EntryScore& score_;
  SpareNames& spare_;
  bool viewed_ = false;
  bool handed_over_ = false;
};

}  // namespace tavrel
