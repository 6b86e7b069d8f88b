#include "stores/value_table.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/fresh_pages.h"

namespace tavrel_encrypted_index::internal::backing_store {

ValueTable::ValueTable(ValueTable&& other) noexcept
    : slot_memory_(std::move(other.slot_memory_)),
      slots_(std::exchange(other.slots_, nullptr)),
      slot_count_(std::exchange(other.slot_count_, 0)),
      shift_(std::exchange(other.shift_, 64)),
      count_(std::exchange(other.count_, 0)),
      arena_(std::move(other.arena_)) {
  other.arena_ = ByteArena();
}

ValueTable& ValueTable::operator=(ValueTable&& other) noexcept {
  if (this != &other) {
    slot_memory_ = std::move(other.slot_memory_);
    slots_ = std::exchange(other.slots_, nullptr);
    slot_count_ = std::exchange(other.slot_count_, 0);
    shift_ = std::exchange(other.shift_, 64);
    count_ = std::exchange(other.count_, 0);
    arena_ = std::move(other.arena_);
    other.arena_ = ByteArena();
  }
  return *this;
}

void ValueTable::Release(Slot& slot) {
  if (SizeOf(slot) > kInline) arena_.Drop(SizeOf(slot));
  slot.state = 0;
}

void ValueTable::CompactIfWasteful() noexcept {
  if (!arena_.Wasteful()) return;
  uint64_t live = 0;
  for (size_t i = 0; i < slot_count_; ++i) {
    const Slot& slot = slots_[i];
    if (slot.state != 0 && SizeOf(slot) > kInline) live += ByteArena::Rounded(SizeOf(slot));
  }
  ByteArena fresh;
  try {
    fresh.Reserve(live);  // the only allocation: the copies below fit in it
  } catch (const std::bad_alloc&) {
    return;  // the values stay where they are
  }
  for (size_t i = 0; i < slot_count_; ++i) {
    Slot& slot = slots_[i];
    if (slot.state == 0 || SizeOf(slot) <= kInline) continue;
    uint8_t* to = fresh.Allocate(SizeOf(slot));
    std::memcpy(to, slot.block, SizeOf(slot));
    fresh.Keep(SizeOf(slot));
    slot.block = to;
  }
  arena_ = std::move(fresh);
}

size_t ValueTable::IndexOf(uint64_t key) const {
  if (slot_count_ == 0) return 0;
  const size_t mask = slot_count_ - 1;
  for (size_t i = Home(key);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.state == 0) return slot_count_;
    if (slot.key == key) return i;
  }
}

ByteView ValueTable::Find(uint64_t key, bool* found) const {
  const size_t at = IndexOf(key);
  *found = at != slot_count_;
  return *found ? View(slots_[at]) : ByteView();
}

void ValueTable::Reserve(uint64_t count) {
  if (count <= capacity()) return;
  size_t size = slot_count_ == 0 ? 16 : slot_count_;
  while (count > MostEntries(size)) size *= 2;
  if (size != slot_count_) Resize(size);
}

void ValueTable::ReserveMore(uint64_t entries, uint64_t value_bytes) {
  Reserve(count_ + entries);
  // A value takes its size rounded up in the arena; values that all stay in
  // their slots (label entries) take none.
  if (value_bytes != 0) arena_.Prepare(value_bytes + entries * ByteArena::Rounded(1));
}

void ValueTable::Resize(size_t size) {
  const size_t old = slot_count_;
  const unsigned shift = 64 - static_cast<unsigned>(__builtin_ctzll(size));
  // Past the first free slot no run wraps around the end, and each key
  // sits at its home or just after the key before it. Keys lie in the
  // order of their hashes, so their new homes (the hashes' top bits) keep
  // that order too: a key's new place is its new home (at or above the
  // old one) or just after the key before it there; by induction that is
  // at or above its old slot and below every later key's, so moving from
  // the top down writes only into free slots. The keys before the first
  // free slot, and those whose new place would pass the end, are put back
  // one by one once the others are in.
  size_t first_free = 0;
  while (first_free < old && slots_[first_free].state != 0) ++first_free;
  constexpr uint64_t kPutBack = ~uint64_t{0};
  std::vector<uint64_t> target(old);
  size_t put_back = first_free;
  uint64_t next = 0;  // the lowest new slot still free
  for (size_t p = first_free; p < old; ++p) {
    if (slots_[p].state == 0) continue;
    const uint64_t place = std::max<uint64_t>(HomeFor(slots_[p].key, shift), next);
    if (place >= size) {
      target[p] = kPutBack;
      ++put_back;
      continue;
    }
    target[p] = place;
    next = place + 1;
  }
  std::vector<Slot> again;
  again.reserve(put_back);
  // The last step that can fail: from here on nothing throws.
  slot_memory_.Grow(size * sizeof(Slot));
  slots_ = static_cast<Slot*>(slot_memory_.data());
  tavrel::FaultInPages(slots_ + old, (size - old) * sizeof(Slot));
  for (size_t p = 0; p < first_free; ++p) {
    again.push_back(slots_[p]);
    slots_[p].state = 0;
  }
  for (size_t p = old; p-- > first_free;) {
    if (slots_[p].state == 0) continue;
    if (target[p] == kPutBack) {
      again.push_back(slots_[p]);
    } else if (target[p] != p) {
      slots_[target[p]] = slots_[p];  // the block moves with the slot
    } else {
      continue;
    }
    slots_[p].state = 0;
  }
  slot_count_ = size;
  shift_ = shift;
  for (const Slot& slot : again) {
    bool present = false;
    const size_t at = SlotFor(slot.key, &present);
    OpenSlot(at);
    slots_[at] = slot;
  }
}

size_t ValueTable::SlotFor(uint64_t key, bool* present) const {
  const size_t mask = slot_count_ - 1;
  const uint64_t hash = Hash(key);
  size_t i = Home(key);
  for (size_t distance = 0;; i = (i + 1) & mask, ++distance) {
    const Slot& slot = slots_[i];
    *present = slot.state != 0 && slot.key == key;
    if (slot.state == 0 || *present) return i;
    const size_t displacement = Displacement(i);
    if (displacement < distance || (displacement == distance && Hash(slot.key) > hash)) return i;
  }
}

void ValueTable::OpenSlot(size_t at) {
  const size_t mask = slot_count_ - 1;
  size_t end = at;
  while (slots_[end].state != 0) end = (end + 1) & mask;
  for (size_t i = end; i != at; i = (i - 1) & mask) slots_[i] = slots_[(i - 1) & mask];
  slots_[at].state = 0;
}

bool ValueTable::Put(uint64_t key, const uint8_t* data, uint64_t size) {
  if (slot_count_ == 0) Grow();
  bool present = false;
  size_t at = SlotFor(key, &present);
  // A value replaced by one of the same length (a record re-encrypted, as
  // training and re-upserts do) is written over in place: no garbage.
  if (present && size > kInline && SizeOf(slots_[at]) == size) {
    std::memmove(slots_[at].block, data, size);
    return true;
  }
  // Everything that can fail comes first; room taken in the arena by a
  // failed call is garbage, which a later compaction frees.
  uint8_t* block = nullptr;
  if (size > kInline) {
    block = arena_.Allocate(size);
    std::memcpy(block, data, size);
  }
  if (!present && count_ + 1 > MostEntries(slot_count_)) {
    Grow();
    at = SlotFor(key, &present);
  }
  Slot& slot = slots_[at];
  if (present) {
    Release(slot);
  } else {
    OpenSlot(at);
    slot.key = key;
    ++count_;
  }
  if (size > kInline) {
    slot.block = block;
    arena_.Keep(size);
  } else if (size != 0) {
    std::memcpy(slot.bytes, data, size);
  }
  slot.state = kUsed | size;
  CompactIfWasteful();
  return present;
}

bool ValueTable::Erase(uint64_t key) {
  size_t hole = IndexOf(key);
  if (hole == slot_count_) return false;
  Release(slots_[hole]);
  --count_;
  // Backward shift: pull later entries of the run into the hole whenever
  // their home does not lie between the hole and them, so no lookup stops
  // early at it. The entries pulled each move one slot back, so the run
  // keeps its order.
  const size_t mask = slot_count_ - 1;
  for (size_t j = (hole + 1) & mask; slots_[j].state != 0; j = (j + 1) & mask) {
    const size_t home = Home(slots_[j].key);
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    slots_[j].state = 0;
    hole = j;
  }
  CompactIfWasteful();
  return true;
}

}  // namespace tavrel_encrypted_index::internal::backing_store
