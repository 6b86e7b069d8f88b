#include "engine/cold_fetch_slots.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <utility>

namespace tavrel {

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
  Wipe();
  out.rows.payloads.data = std::move(compacted_);
  out.rows.payloads.rows = rows;
}

bool PayloadByteSlots::Remake(size_t n) {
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

void ScoreSlots::ParseRun(const PlaintextRun& run, uint64_t first) {
  if (keep_ == nullptr) {
    for (uint64_t r = 0; r < run.count; ++r) {
      if (run.data[r] != nullptr) Parse(static_cast<size_t>(first + run.first + r), run.data[r], run.sizes[r]);
    }
    return;
  }
  for (uint64_t from = 0; from < run.count; from += kDecryptRunItems) {
    KeepInScoreOrder(run, first, from, std::min(run.count, from + kDecryptRunItems));
  }
}

void ScoreSlots::KeepInScoreOrder(const PlaintextRun& run, uint64_t first, uint64_t from, uint64_t to) {
  struct Scored {
    size_t slot;
    float score;
    std::string_view text;
  };
  std::array<Scored, kDecryptRunItems> scored;
  size_t n = 0;
  for (uint64_t r = from; r < to; ++r) {
    if (run.data[r] == nullptr) continue;
    const size_t i = static_cast<size_t>(first + run.first + r);
    DataRecordView view;
    if (!ParseInto(i, run.data[r], run.sizes[r], payload_size_, view)) continue;
    scored[n++] = Scored{i, score_(view.payload.data), view.metadata};
  }
  // Ascending score, a NaN after every number, equal scores by slot.
  const auto nearer = [](const Scored& a, const Scored& b) {
    const bool a_nan = std::isnan(a.score);
    const bool b_nan = std::isnan(b.score);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score < b.score;
    return a.slot < b.slot;
  };
  std::sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(n), nearer);
  for (size_t j = 0; j < n; ++j) {
    const Scored& item = scored[j];
    if (!(*keep_)(item.text, item.score)) {
      MarkLeftOut(item.slot);
      continue;
    }
    scores_[item.slot] = item.score;
    MarkRead(item.slot);
  }
}

void ScoreSlots::HandOver(FetchedLists& out, uint64_t) {
  MoveNamesTo(out.rows);
  out.scores = std::move(scores_);
}

void ScoreSlots::BeginCompact(FetchedLists& out, uint64_t rows) {
  ReserveNames(out.rows, rows);
  out.scores.reserve(rows);
}

void ScoreSlots::EndCompact(FetchedLists& out, uint64_t) { out.rows.payloads.rows = 0; }

}  // namespace tavrel
