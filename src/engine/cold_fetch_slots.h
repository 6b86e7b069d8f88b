// Where a cold fetch's decryption writes, one slot per item: the item's id
// and metadata text, the list its record names, whether it was read, and
// its payload in the form the caller asked for, one type per form:
//   RowSlots    payload bytes, handed over as the rows' payload matrix
//   BlockSlots  payload bytes in a block of their own (the engine's spare),
//               names left for later where asked
//   ScoreSlots  each payload's score only, no payload kept
// Each type offers the same steps to the fetch (engine/cold_fetch.cc):
// Make, SetViewed, Parse (from the decrypting workers, one slot each),
// Wipe, HandOver (the slots are the rows) or BeginCompact / Append /
// EndCompact (the rows are copied out of them).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/codec.h"
#include "engine/fetch_scratch.h"
#include "engine/fetched_lists.h"
#include "engine/spare_block.h"

namespace tavrel {

// What every form keeps per item. The slots' list and read marks are
// arrays of the fetch's scratch (engine/fetch_scratch.h), which outlives
// the slots. Forms that name their items later keep no id or metadata slot.
class ItemSlots {
 public:
  bool readable(size_t i) const { return readable_[i] != 0; }
  // Whether item i was read and is offered to the caller: a scored fetch
  // with a keep test leaves out read items that fail it.
  bool offered(size_t i) const { return readable_[i] == kOffered; }
  size_t size() const { return n_; }
  uint32_t record_list(size_t i) const { return record_list_[i]; }
  // Whether ids and metadata texts are left to the few items that make the
  // result (a scored fetch of records viewed in the store).
  bool names_later() const { return names_later_; }

 protected:
  explicit ItemSlots(FetchScratch& scratch, bool names_later = false)
      : names_later_(names_later), record_list_(scratch.record_list), readable_(scratch.readable) {}

  // Whether the slots were made for n items already.
  bool Holds(size_t n) const { return made_ && n == n_; }
  // Sizes the common slots to n items, every one unread.
  void Resize(size_t n);
  // Whether names are left for later; sizes the name slots to match.
  void SetNamesLater(bool later);
  // Parses the record in slot i's plaintext and keeps what every form
  // keeps; false, keeping nothing, when it does not parse.
  bool ParseInto(size_t i, const uint8_t* plaintext, uint64_t size, uint64_t payload_size, DataRecordView& view) {
    if (!GetDataRecord(ByteView(plaintext, size), payload_size, &view)) return false;
    if (!names_later_) {
      ids_[i].assign(view.id);
      texts_[i].assign(view.metadata);
    }
    record_list_[i] = view.list_id;
    return true;
  }
  void MarkRead(size_t i) { readable_[i] = kOffered; }
  void MarkLeftOut(size_t i) { readable_[i] = kLeftOut; }
  // Moves (HandOver) or copies (Append) slot names into the rows; nothing
  // when names come later.
  void MoveNamesTo(CandidateBatch& rows);
  void AppendNamesTo(CandidateBatch& rows, size_t i) const {
    if (names_later_) return;
    rows.item_ids.push_back(ids_[i]);
    rows.metadata.push_back(texts_[i]);
  }
  void ReserveNames(CandidateBatch& rows, uint64_t n) const;

 private:
  void SizeNames();

  static constexpr uint8_t kOffered = 1;
  static constexpr uint8_t kLeftOut = 2;  // read, but failed the keep test
  std::vector<std::string> ids_;
  std::vector<std::string> texts_;
  bool names_later_;
  std::vector<uint32_t>& record_list_;
  std::vector<uint8_t>& readable_;
  size_t n_ = 0;
  bool made_ = false;
};

// Payload bytes, `payload_size` per slot, at `bytes_`.
class PayloadByteSlots : public ItemSlots {
 public:
  PayloadByteSlots(uint64_t payload_size, FetchScratch& scratch, bool names_later = false)
      : ItemSlots(scratch, names_later), payload_size_(payload_size) {}
  void SetViewed(bool) {}
  void Parse(size_t i, const uint8_t* plaintext, uint64_t size) {
    DataRecordView view;
    if (!ParseInto(i, plaintext, size, payload_size_, view)) return;
    if (payload_size_ != 0) std::memcpy(bytes_ + i * payload_size_, view.payload.data, payload_size_);
    MarkRead(i);
  }
  void Wipe();
  void BeginCompact(FetchedLists& out, uint64_t rows);
  void Append(FetchedLists& out, size_t i) {
    AppendNamesTo(out.rows, i);
    const uint8_t* from = bytes_ + static_cast<uint64_t>(i) * payload_size_;
    compacted_.insert(compacted_.end(), from, from + payload_size_);
  }
  void EndCompact(FetchedLists& out, uint64_t rows);

 protected:
  // Sizes the common slots to n items and the payload bytes they need;
  // false when they hold n items already.
  bool Remake(size_t n);

  uint64_t payload_size_;
  uint8_t* bytes_ = nullptr;
  uint64_t slot_bytes_ = 0;

 private:
  std::vector<uint8_t> compacted_;
};

// Payloads handed over as the rows' payload matrix.
class RowSlots : public PayloadByteSlots {
 public:
  RowSlots(uint64_t payload_size, FetchScratch& scratch) : PayloadByteSlots(payload_size, scratch) {}
  void Make(size_t n);
  void HandOver(FetchedLists& out, uint64_t rows);

 private:
  std::vector<uint8_t> payloads_;
};

// Payloads in a block of their own, taken from (and, once nothing holds
// it, given back to) `spare`; the rows' payload matrix stays empty unless
// the rows are compacted, which copies them there.
class BlockSlots : public PayloadByteSlots {
 public:
  // `names_later`: items of records viewed in the store get no names (the
  // rows' records then name the few the caller needs).
  BlockSlots(uint64_t payload_size, SpareBlock& spare, FetchScratch& scratch, bool names_later = false)
      : PayloadByteSlots(payload_size, scratch, names_later), spare_(spare), later_when_viewed_(names_later) {}
  void SetViewed(bool viewed) { SetNamesLater(viewed && later_when_viewed_); }
  void Make(size_t n);
  void HandOver(FetchedLists& out, uint64_t rows);

 private:
  SpareBlock& spare_;
  bool later_when_viewed_;
  std::shared_ptr<uint8_t> block_;
};

// Each payload's score by `score`, for the items `keep` (when given)
// keeps, asked with the item's score; the others are read but not offered.
class ScoreSlots : public ItemSlots {
 public:
  // Names come later unless the records turn out not to be viewed.
  ScoreSlots(uint64_t payload_size, const PayloadScore& score, FetchScratch& scratch,
             const RecordKeep* keep = nullptr)
      : ItemSlots(scratch, true), payload_size_(payload_size), score_(score), keep_(keep) {}
  void Make(size_t n);
  // Viewed records are named later: copying ids and texts for every item
  // cost more than decrypting the few that make the result again.
  void SetViewed(bool viewed) { SetNamesLater(viewed); }
  void Parse(size_t i, const uint8_t* plaintext, uint64_t size) {
    DataRecordView view;
    if (!ParseInto(i, plaintext, size, payload_size_, view)) return;
    // Scored first: the keep test may read the score to spare the filter.
    const float score = score_(view.payload.data);
    if (keep_ != nullptr && !(*keep_)(view.metadata, score)) {
      MarkLeftOut(i);
      return;
    }
    scores_[i] = score;
    MarkRead(i);
  }
  void Wipe() {}
  void HandOver(FetchedLists& out, uint64_t rows);
  void BeginCompact(FetchedLists& out, uint64_t rows);
  void Append(FetchedLists& out, size_t i) {
    AppendNamesTo(out.rows, i);
    out.scores.push_back(scores_[i]);
  }
  void EndCompact(FetchedLists& out, uint64_t rows);

 private:
  uint64_t payload_size_;
  const PayloadScore& score_;
  const RecordKeep* keep_;
  std::vector<float> scores_;
};

}  // namespace tavrel
