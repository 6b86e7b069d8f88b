// ValueTable's move (Replace): values replaced in the order they are read
// together are laid out in that order by swapping blocks of equal room, so
// the move needs no room beyond the blocks the values already have.
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "stores/memory/value_table.h"

namespace tavrel_encrypted_index::internal::backing_store {

void ValueTable::BuildMove() {
  Move move;
  move.active = true;
  move.targets.reserve(std::min<uint64_t>(count_, kMostEntries));
  for (size_t i = 0; i < slot_count_; ++i) {
    Slot& slot = slots_[i];
    if (slot.state == 0) continue;
    SetEntry(slot, Move::kNone);
    // Slots and rooms are kept in 32 bits, and entries in the state's
    // spare bits: values past those write over their old copies.
    if (SizeOf(slot) > kInline && slot.held.room < Move::kNone && i < Move::kNone &&
        move.targets.size() < kMostEntries) {
      move.targets.push_back({reinterpret_cast<uintptr_t>(slot.held.block), static_cast<uint32_t>(i),
                              static_cast<uint32_t>(slot.held.room)});
    }
  }
  std::sort(move.targets.begin(), move.targets.end());
  const size_t n = move.targets.size();
  for (size_t e = 0; e < n; ++e) {
    const Move::Target& target = move.targets[e];
    SetEntry(slots_[target.slot], static_cast<uint32_t>(e));
    if (e == 0 || target.room != move.targets[e - 1].room) {
      if (!move.cursors.empty()) move.cursors.back().end = static_cast<uint32_t>(e);
      move.cursors.push_back({target.room, static_cast<uint32_t>(e), 0});
    }
  }
  if (!move.cursors.empty()) move.cursors.back().end = static_cast<uint32_t>(n);
  move.left = n;
  move_ = std::move(move);
}

void ValueTable::StartMove() noexcept {
  move_ = Move();
  replaces_since_start_ = 1;
  try {
    BuildMove();
  } catch (const std::bad_alloc&) {
    // No room for the move's entries: values are written over in place.
    move_ = Move();
  }
}

size_t ValueTable::TakeTarget(size_t at) {
  const uint64_t room = slots_[at].held.room;
  auto cursor = std::lower_bound(move_.cursors.begin(), move_.cursors.end(), room,
                                 [](const Move::Cursor& c, uint64_t r) { return c.room < r; });
  if (cursor == move_.cursors.end() || cursor->room != room) return slot_count_;
  while (cursor->next < cursor->end) {
    Move::Target& target = move_.targets[cursor->next++];
    --move_.left;
    if (cursor->next + 2 < cursor->end) {  // the next targets' slots and blocks
      const Move::Target& ahead = move_.targets[cursor->next + 2];
      if (ahead.slot != Move::kNone) __builtin_prefetch(&slots_[ahead.slot]);
      __builtin_prefetch(reinterpret_cast<const void*>(move_.targets[cursor->next].block));
    }
    const uint32_t slot = std::exchange(target.slot, Move::kNone);
    if (slot == Move::kNone) continue;
    const Slot& held = slots_[slot];
    if (held.state == 0 || SizeOf(held) <= kInline || reinterpret_cast<uintptr_t>(held.held.block) != target.block) {
      continue;
    }
    return slot;
  }
  return slot_count_;
}

void ValueTable::SwapBlocks(size_t at, size_t target) {
  Slot& moved = slots_[at];
  Slot& other = slots_[target];
  const uint32_t entry = EntryOf(moved);
  SetEntry(moved, Move::kNone);
  if (target == at) return;
  // The other value goes into the moved value's block, which the moved
  // value's entry now names for it.
  std::memcpy(moved.held.block, other.held.block, SizeOf(other));
  std::swap(moved.held.block, other.held.block);
  SetEntry(other, entry);
  if (entry != Move::kNone) move_.targets[entry].slot = static_cast<uint32_t>(target);
}

bool ValueTable::Replace(uint64_t key, const uint8_t* data, uint64_t size) {
  ++replaces_since_start_;
  const size_t at = IndexOf(key);
  if (at == slot_count_ || size <= kInline || SizeOf(slots_[at]) <= kInline || size > slots_[at].held.room ||
      slots_[at].held.room > GrownRoom(size)) {
    return Put(key, data, size);
  }
  if (MayStartMove()) StartMove();
  Slot& slot = slots_[at];
  if (move_.active) {
    const size_t target = TakeTarget(at);
    if (target != slot_count_) SwapBlocks(at, target);
    if (move_.left == 0) move_ = Move();  // every block taken
  }
  std::memmove(slot.held.block, data, size);
  slot.state = kUsed | size;
  return true;
}

}  // namespace tavrel_encrypted_index::internal::backing_store
