/*
 * Implements the out-of-line steps of the cold fetch's slot types. The common slots are sized to n
 * unread items, with name slots released or sized depending on whether names come later. Payload
 * byte slots are wiped with OPENSSL_cleanse after compaction and when the fetch fails. The final
 * rows are either handed over by move or built from compacted copies.
 */
#include "engine/cold_fetch_slots.h"

#include <openssl/crypto.h>

#include <utility>

namespace tavrel {

// Every item starts unread (0), neither offered nor left out, until Parse marks it.
void ItemSlots::Resize(size_t n) {
  made_ = true;
  n_ = n;
  record_list_.assign(n, 0);
  readable_.assign(n, 0);
  SizeNames();
}

void ItemSlots::SetNamesLater(bool later) {
  names_later_ = later;
  if (made_) SizeNames();
}

void ItemSlots::SizeNames() {
  if (names_later_) {
    // Swapping with an empty vector releases the capacity, which a plain clear would keep.
    std::vector<std::string>().swap(ids_);
    std::vector<std::string>().swap(texts_);
  } else {
    ids_.resize(n_);
    texts_.resize(n_);
  }
}

void ItemSlots::MoveNamesTo(CandidateBatch& rows) {
  rows.item_ids = std::move(ids_);
  rows.metadata = std::move(texts_);
}

void ItemSlots::ReserveNames(CandidateBatch& rows, uint64_t n) const {
  if (names_later_) return;
  rows.item_ids.reserve(n);
  rows.metadata.reserve(n);
}

void PayloadByteSlots::Wipe() { OPENSSL_cleanse(bytes_, slot_bytes_); }

void PayloadByteSlots::BeginCompact(FetchedLists& out, uint64_t rows) {
  ReserveNames(out.rows, rows);
  compacted_.reserve(rows * payload_size_);
}

void PayloadByteSlots::EndCompact(FetchedLists& out, uint64_t rows) {
  // The rows are already copied into compacted_, so the slot plaintext is erased before the rows
  // leave.
  Wipe();
  out.rows.payloads.data = std::move(compacted_);
  out.rows.payloads.rows = rows;
}

bool PayloadByteSlots::Remake(size_t n) {
  // Slots already sized for n items are reused as they are, which keeps their earlier contents.
  if (Holds(n)) return false;
  Resize(n);
  slot_bytes_ = n * payload_size_;
  return true;
}

void RowSlots::Make(size_t n) {
  if (!Remake(n)) return;
  payloads_.assign(slot_bytes_, 0);
  bytes_ = payloads_.data();
}

void RowSlots::HandOver(FetchedLists& out, uint64_t rows) {
  MoveNamesTo(out.rows);
  out.rows.payloads.data = std::move(payloads_);
  out.rows.payloads.rows = rows;
}

void BlockSlots::Make(size_t n) {
  if (!Remake(n)) return;
  // Not zero-filled: the decryption pass writes every slot first.
  block_.reset();  // a block made before is free to take again
  block_ = spare_.Take(slot_bytes_);
  bytes_ = block_.get();
}

void BlockSlots::HandOver(FetchedLists& out, uint64_t) {
  MoveNamesTo(out.rows);
  out.payload_block = std::move(block_);
}

void ScoreSlots::Make(size_t n) {
  if (Holds(n)) return;
  Resize(n);
  scores_.assign(n, 0.0f);
}

void ScoreSlots::HandOver(FetchedLists& out, uint64_t) {
  MoveNamesTo(out.rows);
  out.scores = std::move(scores_);
}

void ScoreSlots::BeginCompact(FetchedLists& out, uint64_t rows) {
  ReserveNames(out.rows, rows);
  out.scores.reserve(rows);
}

// Scored rows carry their scores and no payload matrix, so its row count is zero.
void ScoreSlots::EndCompact(FetchedLists& out, uint64_t) { out.rows.payloads.rows = 0; }

}  // namespace tavrel
