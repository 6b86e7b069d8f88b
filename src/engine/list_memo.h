// What a layer above keeps beside one cached list, such as the filter's memo
// of what recent filters kept of the list's rows. The engine holds a memo
// with its block and drops it with the block, and never looks inside: the
// layer that writes a memo owns its type.
#pragma once

#include <memory>

namespace tavrel {

class ListMemo {
 public:
  virtual ~ListMemo() = default;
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
