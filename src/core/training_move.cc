/*
 * HeldRecords keeps the ids, texts and payload rows of items, indexed by key position, within a
 * byte budget. StartChunk charges the rows and string headers up front, Put fills slots from many
 * threads, and CountTexts later adds the text lengths.
 */
#include "core/training_move.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tavrel {
namespace {

// What holding one item costs besides its payload row: its two strings.
constexpr uint64_t kItemBytes = 2 * sizeof(std::string);

}  // namespace

HeldRecords::HeldRecords(uint64_t row_bytes, uint64_t budget, uint64_t items)
    : row_bytes_(row_bytes), budget_(budget), closed_(false) {
  // Room is reserved only for what the budget can hold. For example, with row_bytes + kItemBytes
  // at 100, a budget of 1000 reserves 10 items even when `items` is larger.
  const uint64_t room = std::min(items, budget / (row_bytes + kItemBytes));
  ids_.reserve(room);
  metadata_.reserve(room);
  payloads_.reserve(room * row_bytes);
}

uint64_t HeldRecords::BudgetForThisMachine() {
  constexpr uint64_t kMostBytes = uint64_t{1} << 30;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  // When sysconf reports no memory size, the budget is zero, so StartChunk refuses any chunk that
  // is not empty.
  if (pages <= 0 || page_size <= 0) return 0;
  // An eighth of the machine leaves the rest to the caller's own data.
  return std::min(kMostBytes, static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 8);
}

bool HeldRecords::StartChunk(uint64_t count) {
  if (closed_) return false;
  const uint64_t bytes = count * (row_bytes_ + kItemBytes);
  // The refusal is sticky: once closed_ is set, later chunks are refused even if they would fit.
  if (used_ + bytes > budget_) {
    closed_ = true;
    return false;
  }
  used_ += bytes;
  const uint64_t first = ids_.size();
  ids_.resize(first + count);
  metadata_.resize(first + count);
  payloads_.resize((first + count) * row_bytes_);
  return true;
}

void HeldRecords::Put(uint64_t position, const DataRecordView& record) {
  ids_[position].assign(record.id);
  metadata_[position].assign(record.metadata);
  std::memcpy(payloads_.data() + position * row_bytes_, record.payload.data,
              std::min<uint64_t>(row_bytes_, record.payload.size));
}

void HeldRecords::CountTexts() {
  // counted_ resumes where the previous call stopped, so each item's texts are charged only once.
  for (; counted_ < ids_.size(); ++counted_) used_ += ids_[counted_].size() + metadata_[counted_].size();
}

}  // namespace tavrel
