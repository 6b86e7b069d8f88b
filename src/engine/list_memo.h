// What recent queries kept of one cached list's rows, so that a query
// repeating a selection (a filter, named by its text) over a list it has
// selected from before does not read the list's metadata texts again. The
// engine holds a memo with its block and drops it with the block, and never
// looks inside: the layer that selects fills it.
//
// A block's rows never change; a block that gains rows keeps the ones it
// had, and a block losing or replacing an item is evicted, so the memo and
// its block go together. An entry is trusted only for the row count it was
// made for: after rows were appended the list is selected from afresh.
//
// Only outcomes without any failure are remembered: evaluating the same
// filter over the same texts gives the same rows, so a remembered list
// could raise no error a fresh pass would raise.
//
// Not thread-safe: read and written by the query's calling thread, outside
// parallel regions, under the index's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrel {

class ListMemo {
 public:
  // Selections remembered per list; the least recently used one is forgotten.
  static constexpr size_t kMaxFilters = 4;

  // The ascending rows `filter_key` kept of the list's first `rows` rows, or
  // null when it was not remembered for that many rows.
  const std::vector<uint32_t>* Find(const std::string& filter_key, uint64_t rows);

  // Remembers the rows `filter_key` kept of `rows` rows.
  void Remember(const std::string& filter_key, uint64_t rows, std::vector<uint32_t> kept);

 private:
  struct Entry {
    std::string filter_key;
    uint64_t rows = 0;
    std::vector<uint32_t> kept;
    uint64_t last_use = 0;
  };
  std::vector<Entry> entries_;
  uint64_t clock_ = 0;
};

// The memo slot of one cached block. A copy of the block, made to append to
// it, starts without a memo: what was remembered holds for the old rows.
struct ListMemoSlot {
  ListMemoSlot() = default;
  ListMemoSlot(const ListMemoSlot&) noexcept {}
  ListMemoSlot& operator=(const ListMemoSlot&) noexcept {
    memo.reset();
    return *this;
  }
  std::shared_ptr<ListMemo> memo;
};

}  // namespace tavrel
