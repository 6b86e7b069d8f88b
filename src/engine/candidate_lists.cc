/*
 * CandidateLists numbers the items of several lists as one sequence. token_indices_[j] is list j's
 * first item number and [j + 1] is its end. owners_ keeps alive the memory that the row pointers
 * point into. Id and Metadata find an item's list by binary search and map the item to its row,
 * falling back to late_names_ when a list carries no ids.
 */
#include "engine/candidate_lists.h"

#include <algorithm>
#include <utility>

namespace tavrel {

namespace {

// Returned by reference, so it has static lifetime and outlives every caller's use.
const std::string kNoText;

// The row of a list's arrays that holds its i-th item.
uint64_t RowOf(const ListRows& rows, uint64_t i) { return rows.kept_rows == nullptr ? i : rows.kept_rows[i]; }

}  // namespace

CandidateLists CandidateLists::Over(std::shared_ptr<const CandidateBatch> batch, const float* vectors,
                                    uint64_t dimension) {
  CandidateLists out;
  out.dimension_ = dimension;
  const std::vector<uint64_t>& offsets = batch->token_indices;
  const bool has_metadata = !batch->metadata.empty();
  // Each pair of consecutive offsets bounds one list, so n + 1 offsets give n lists. An empty list
  // keeps null pointers.
  for (size_t j = 0; j + 1 < offsets.size(); ++j) {
    const uint64_t first = offsets[j];
    ListRows rows;
    rows.count = offsets[j + 1] - first;
    if (rows.count != 0) {
      rows.ids = batch->item_ids.data() + first;
      rows.metadata = has_metadata ? batch->metadata.data() + first : nullptr;
      rows.vectors = vectors + first * dimension;
    }
    out.lists_.push_back(rows);
    out.token_indices_.push_back(offsets[j + 1]);
  }
  out.owners_.push_back(std::move(batch));
  return out;
}

void CandidateLists::Add(const ListRows& rows, std::shared_ptr<const void> owner) {
  lists_.push_back(rows);
  token_indices_.push_back(token_indices_.back() + rows.count);
  if (owner) owners_.push_back(std::move(owner));
}

// For example, with token_indices_ 0, 3, 3, 7, item 3 meets upper_bound at index 3 and lands in
// list 2. The empty list 1 is skipped because its equal bounds push upper_bound past it.
uint64_t CandidateLists::ListOf(uint64_t item) const {
  return static_cast<uint64_t>(std::upper_bound(token_indices_.begin(), token_indices_.end(), item) -
                               token_indices_.begin()) - 1;
}

const std::string& CandidateLists::Id(uint64_t item) const {
  const uint64_t j = ListOf(item);
  // A list without ids is one whose names come later. If there is no late_names_, kNoText is
  // returned.
  if (lists_[j].ids == nullptr) return late_names_ ? late_names_->Id(item) : kNoText;
  return lists_[j].ids[RowOf(lists_[j], item - token_indices_[j])];
}

const std::string& CandidateLists::Metadata(uint64_t item) const {
  const uint64_t j = ListOf(item);
  if (lists_[j].ids == nullptr) return late_names_ ? late_names_->Metadata(item) : kNoText;
  return lists_[j].metadata == nullptr ? kNoText : lists_[j].metadata[RowOf(lists_[j], item - token_indices_[j])];
}

}  // namespace tavrel
