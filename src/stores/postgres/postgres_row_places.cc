/*
 * Maps keys to row places (decoded tids) in an open-addressed, linearly probed table whose
 * power-of-two capacity doubles before it passes half full. Remember writes, Find and FindEach
 * read, and Clear empties; a slot whose place is kNone is empty.
 */
#include "stores/postgres/postgres_row_places.h"

namespace tavrel_encrypted_index::internal::backing_store {

uint64_t RowPlaces::FromTid(const char* bytes, int length) {
  if (length != 6) return kNone;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  const uint64_t page = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
  const uint64_t line = (uint64_t{b[4]} << 8) | b[5];
  return page << 16 | line;
}

size_t RowPlaces::SlotOf(uint64_t key) const {
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
}

void RowPlaces::Grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  const size_t capacity = old.empty() ? 1024 : 2 * old.size();
  slots_.assign(capacity, Slot{0, kNone});
  shift_ = 64;
  // shift_ becomes 64 minus log2(capacity): 1024 slots give 54, so SlotOf keeps the product's top
  // 10 bits.
  for (size_t c = capacity; c > 1; c >>= 1) --shift_;
  used_ = 0;
  for (const Slot& slot : old) {
    if (slot.place != kNone) Remember(slot.key, slot.place);
  }
}

void RowPlaces::Remember(uint64_t key, uint64_t place) {
  if (place == kNone) return;
  // Growing first keeps at most half the slots used, so every probe meets an empty slot and ends;
  // once kMaxKeys are held, new keys are dropped while known ones still update.
  if (2 * (used_ + 1) > slots_.size() && used_ < kMaxKeys) Grow();
  for (size_t i = SlotOf(key);; i = (i + 1) & (slots_.size() - 1)) {
    Slot& slot = slots_[i];
    if (slot.place == kNone) {
      if (used_ >= kMaxKeys) return;
      slot = {key, place};
      ++used_;
      return;
    }
    if (slot.key == key) {
      slot.place = place;
      return;
    }
  }
}

uint64_t RowPlaces::Find(uint64_t key) const {
  if (slots_.empty()) return kNone;
  for (size_t i = SlotOf(key);; i = (i + 1) & (slots_.size() - 1)) {
    const Slot& slot = slots_[i];
    if (slot.place == kNone) return kNone;
    if (slot.key == key) return slot.place;
  }
}

void RowPlaces::FindEach(const uint64_t* keys, size_t n, uint64_t* places) const {
  if (slots_.empty()) {
    for (size_t i = 0; i < n; ++i) places[i] = kNone;
    return;
  }
  // Prefetching every slot first lets their cache misses overlap.
  for (size_t i = 0; i < n; ++i) __builtin_prefetch(&slots_[SlotOf(keys[i])]);
  for (size_t i = 0; i < n; ++i) places[i] = Find(keys[i]);
}

void RowPlaces::Clear() {
  slots_.clear();
  used_ = 0;
  shift_ = 64;
}

}  // namespace tavrel_encrypted_index::internal::backing_store
