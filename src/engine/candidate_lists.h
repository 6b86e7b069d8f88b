// The candidates of a query batch read where they lie: each requested list's
// ids, metadata texts and vectors are viewed in the cached block or fetched
// batch that holds them, so a batch served from the cache copies nothing.
//
// Items are numbered across the lists in request order: list j owns items
// token_indices[j] .. token_indices[j + 1] - 1, exactly the rows a merged
// CandidateBatch of the same request would give them.
//
// Vectors viewed in byte storage are read only through memcpy or unaligned
// loads (see engine/vector_rows.h). The object owns what keeps its rows alive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/late_names.h"
#include "engine/list_memo.h"
#include "engine/engine_types.h"

namespace tavrel {

// One list's rows: `count` items, their ids and metadata texts in arrays of
// `count` (metadata null when no item has any), their vectors back to back.
// A list that keeps only some rows of its block (a filter's selection) sets
// `kept_rows`, ascending: item i's id, metadata and vector are then those of
// row kept_rows[i] of the block's arrays, which stay where they lie.
// Rows that are a whole cached block also carry the block's memo slot.
// Rows of a scored fetch named later carry no ids: their items' names are
// the lists' late names (CandidateLists::set_late_names).
struct ListRows {
  const std::string* ids = nullptr;
  const std::string* metadata = nullptr;
  const float* vectors = nullptr;
  uint64_t count = 0;
  const uint32_t* kept_rows = nullptr;
  ListMemoSlot* memo = nullptr;
};

// Fills in the ids and metadata texts of the given items (numbered as in
// the CandidateLists they belong to), for lists that leave them empty until
// the few that make a result are known.
using NameItems = std::function<void(const std::vector<uint64_t>& items)>;

class CandidateLists {
 public:
  CandidateLists() : token_indices_{0} {}

  // A view over every list of `batch` (offsets ascending from 0 to the item
  // count, metadata one per item or none), whose vectors are the `dimension`
  // floats per item at `vectors`: its payload bytes, or rows of their own.
  static CandidateLists Over(std::shared_ptr<const CandidateBatch> batch, const float* vectors,
                             uint64_t dimension);

  // Appends a list; `owner` keeps its rows alive.
  void Add(const ListRows& rows, std::shared_ptr<const void> owner);
  void set_dimension(uint64_t dimension) { dimension_ = dimension; }
  // What names the items of lists whose rows carry no ids; it is kept
  // alive with the lists.
  void set_late_names(std::shared_ptr<const LateNames> names) { late_names_ = std::move(names); }
  // Whether an item's name, made on demand, could not be made (it read as "").
  bool late_names_failed() const { return late_names_ && late_names_->failed(); }

  uint64_t size() const { return token_indices_.back(); }
  uint64_t n_lists() const { return lists_.size(); }
  uint64_t dimension() const { return dimension_; }
  const std::vector<uint64_t>& token_indices() const { return token_indices_; }
  const ListRows& list(uint64_t j) const { return lists_[j]; }

  // Item `item` (below size()); these find its list by binary search.
  const std::string& Id(uint64_t item) const;
  const std::string& Metadata(uint64_t item) const;  // "" when the list has none
  // (Both "" for an item of a list named later that is not named yet.)

 private:
  uint64_t ListOf(uint64_t item) const;

  std::vector<ListRows> lists_;
  std::vector<uint64_t> token_indices_;
  uint64_t dimension_ = 0;
  std::vector<std::shared_ptr<const void>> owners_;
  std::shared_ptr<const LateNames> late_names_;
};

}  // namespace tavrel
