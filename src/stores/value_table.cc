#include "stores/value_table.h"

#include <cstring>
#include <memory>
#include <utility>

#include "base/fresh_pages.h"
#include "base/huge_pages.h"

namespace tavrel_encrypted_index::internal::backing_store {

ValueTable::ValueTable(ValueTable&& other) noexcept
    : slots_(std::move(other.slots_)), shift_(other.shift_), count_(other.count_), arena_(std::move(other.arena_)) {
  other.slots_.clear();
  other.shift_ = 64;
  other.count_ = 0;
  other.arena_ = ByteArena();
}

ValueTable& ValueTable::operator=(ValueTable&& other) noexcept {
  if (this != &other) {
    slots_ = std::move(other.slots_);
    shift_ = other.shift_;
    count_ = other.count_;
    arena_ = std::move(other.arena_);
    other.slots_.clear();
    other.shift_ = 64;
    other.count_ = 0;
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
  for (const Slot& slot : slots_) {
    if (slot.state != 0 && SizeOf(slot) > kInline) live += ByteArena::Rounded(SizeOf(slot));
  }
  ByteArena fresh;
  try {
    fresh.Reserve(live);  // the only allocation: the copies below fit in it
  } catch (const std::bad_alloc&) {
    return;  // the values stay where they are
  }
  for (Slot& slot : slots_) {
    if (slot.state == 0 || SizeOf(slot) <= kInline) continue;
    uint8_t* to = fresh.Allocate(SizeOf(slot));
    std::memcpy(to, slot.block, SizeOf(slot));
    fresh.Keep(SizeOf(slot));
    slot.block = to;
  }
  arena_ = std::move(fresh);
}

size_t ValueTable::IndexOf(uint64_t key) const {
  if (slots_.empty()) return 0;
  const size_t mask = slots_.size() - 1;
  for (size_t i = Home(key);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.state == 0) return slots_.size();
    if (slot.key == key) return i;
  }
}

ByteView ValueTable::Find(uint64_t key, bool* found) const {
  const size_t at = IndexOf(key);
  *found = at != slots_.size();
  return *found ? View(slots_[at]) : ByteView();
}

void ValueTable::Reserve(uint64_t count) {
  if (count <= capacity()) return;
  size_t size = slots_.empty() ? 16 : slots_.size();
  while (count > MostEntries(size)) size *= 2;
  if (size != slots_.size()) Rehash(size);
}

void ValueTable::ReserveMore(uint64_t entries, uint64_t value_bytes) {
  Reserve(count_ + entries);
  // A value takes its size rounded up in the arena.
  arena_.Prepare(value_bytes + entries * ByteArena::Rounded(1));
}

void ValueTable::Rehash(size_t size) {
  std::vector<Slot> next;
  next.reserve(size);
  tavrel::AdviseHugePages(next.data(), size * sizeof(Slot));  // before the first write
  tavrel::FaultInPages(next.data(), size * sizeof(Slot));
  next.resize(size);  // zeroed: every slot free
  const unsigned shift = 64 - static_cast<unsigned>(__builtin_ctzll(size));
  const size_t mask = size - 1;
  for (const Slot& slot : slots_) {
    if (slot.state == 0) continue;
    size_t i = static_cast<size_t>((slot.key * 0x9E3779B97F4A7C15ull) >> shift);
    while (next[i].state != 0) i = (i + 1) & mask;
    next[i] = slot;  // the block moves with the slot
  }
  slots_.swap(next);
  shift_ = shift;
}

size_t ValueTable::SlotFor(uint64_t key) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = Home(key);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.state == 0 || slot.key == key) return i;
  }
}

void ValueTable::Put(uint64_t key, const uint8_t* data, uint64_t size) {
  if (slots_.empty()) Grow();
  size_t at = SlotFor(key);
  const bool present = slots_[at].state != 0;
  // A value replaced by one of the same length (a record re-encrypted, as
  // training and re-upserts do) is written over in place: no garbage.
  if (present && size > kInline && SizeOf(slots_[at]) == size) {
    std::memmove(slots_[at].block, data, size);
    return;
  }
  // Everything that can fail comes first; room taken in the arena by a
  // failed call is garbage, which a later compaction frees.
  uint8_t* block = nullptr;
  if (size > kInline) {
    block = arena_.Allocate(size);
    std::memcpy(block, data, size);
  }
  if (!present && count_ + 1 > MostEntries(slots_.size())) {
    Grow();
    at = SlotFor(key);
  }
  Slot& slot = slots_[at];
  if (present) {
    Release(slot);
  } else {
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
}

bool ValueTable::Erase(uint64_t key) {
  size_t hole = IndexOf(key);
  if (hole == slots_.size()) return false;
  Release(slots_[hole]);
  --count_;
  // Backward shift: pull later entries of the run into the hole whenever
  // their home does not lie between the hole and them, so no lookup stops
  // early at it.
  const size_t mask = slots_.size() - 1;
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
