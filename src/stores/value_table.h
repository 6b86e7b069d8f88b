// ValueTable: byte values under 64-bit keys, for the in-process store.
//
// One flat array of 32-byte slots, open addressing with linear probing, so a
// lookup touches one or two cache lines where a node-based map chases three
// pointers. Values of up to 16 bytes (label entries) live inside their slot;
// longer ones (records) in the table's ByteArena. Batch lookups prefetch the
// slots of the keys some steps ahead, so the misses of a batch overlap
// instead of queueing one after another.
//
// A present key with an empty value is an entry (Find gives it, size 0).
// Pointers into the table are valid until the next call that changes it.
// Not thread-safe; copying is refused, moving is allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/byte_view.h"
#include "stores/byte_arena.h"

namespace tavrel_encrypted_index::internal::backing_store {

using tavrel::ByteView;

class ValueTable {
 public:
  ValueTable() = default;
  ValueTable(ValueTable&& other) noexcept;
  ValueTable& operator=(ValueTable&& other) noexcept;
  ValueTable(const ValueTable&) = delete;
  ValueTable& operator=(const ValueTable&) = delete;

  // Stores a copy of [data, data + size) under key, replacing any value (in
  // place when the new value has the same length).
  // Strong guarantee: on std::bad_alloc the table holds what it held.
  void Put(uint64_t key, const uint8_t* data, uint64_t size);
  // Removes the key; whether it was present.
  bool Erase(uint64_t key);
  // Makes room for `count` entries in one step, so a table about to be
  // filled does not hold its old and new slots at once on every doubling.
  // Never shrinks.
  void Reserve(uint64_t count);
  // Reserve(size() + entries), and room for `value_bytes` bytes of longer
  // values in one arena chunk whose pages are faulted in by a team, so the
  // Puts that follow neither grow the table nor fault pages one at a time.
  void ReserveMore(uint64_t entries, uint64_t value_bytes);

  // The value under key, or nullptr data with `found` false.
  ByteView Find(uint64_t key, bool* found) const;

  // For i in [0, n): visit(i, value) for each present key, in key order,
  // with the slots of later keys prefetched. Absent keys are skipped.
  template <typename Visit>
  void FindEach(const uint64_t* keys, size_t n, Visit&& visit) const {
    if (slots_.empty()) return;
    for (size_t i = 0; i < n && i < kPrefetchAhead; ++i) PrefetchHome(keys[i]);
    for (size_t i = 0; i < n; ++i) {
      if (i + kPrefetchAhead < n) PrefetchHome(keys[i + kPrefetchAhead]);
      const size_t at = IndexOf(keys[i]);
      if (at != slots_.size()) visit(i, View(slots_[at]));
    }
  }

  // Put(keys[i], value(i)) for i in [0, n), skipping empty values when
  // `skip_empty`. The slots of later keys are prefetched, then the values
  // they hold (which a value of the same length is written over in place)
  // and the values to come, so a batch's misses overlap instead of queueing
  // one after another.
  template <typename Value>
  void PutEach(const uint64_t* keys, size_t n, bool skip_empty, Value&& value) {
    constexpr size_t kHeldAhead = kPrefetchAhead / 2;
    for (size_t i = 0; i < n && i < kPrefetchAhead; ++i) PrefetchHome(keys[i]);
    for (size_t i = 0; i < n; ++i) {
      if (i + kPrefetchAhead < n) PrefetchHome(keys[i + kPrefetchAhead]);
      if (i + kHeldAhead < n) {
        PrefetchHeld(keys[i + kHeldAhead]);
        __builtin_prefetch(value(i + kHeldAhead).data);
      }
      const ByteView bytes = value(i);
      if (bytes.size != 0 || !skip_empty) Put(keys[i], bytes.data, bytes.size);
    }
  }

  uint64_t size() const { return count_; }
  // Entries the table holds before it must grow.
  uint64_t capacity() const { return MostEntries(slots_.size()); }
  // Bytes the arena has handed out for longer values, garbage included.
  uint64_t arena_bytes() const { return arena_.used(); }
  bool empty() const { return count_ == 0; }

 private:
  // Entries `slots` slots hold at most: the table grows before it fills
  // further, which keeps probe runs short.
  static uint64_t MostEntries(size_t slots) { return 7 * slots / 10; }

  static constexpr uint64_t kInline = 16;  // values this long stay in the slot
  static constexpr uint64_t kUsed = uint64_t{1} << 63;
  static constexpr size_t kPrefetchAhead = 12;

  struct Slot {
    uint64_t key;
    uint64_t state;  // 0: free; else kUsed | value size
    union {
      uint8_t bytes[kInline];
      uint8_t* block;  // in arena_, for values longer than kInline
    };
  };
  static_assert(sizeof(Slot) == 32, "two slots per cache line");

  static uint64_t SizeOf(const Slot& slot) { return slot.state & ~kUsed; }
  static ByteView View(const Slot& slot) {
    const uint64_t size = SizeOf(slot);
    return {size <= kInline ? slot.bytes : slot.block, size};
  }
  // Drops the slot's value; the slot becomes free.
  void Release(Slot& slot);
  // Copies the live values into a fresh arena once garbage outweighs them.
  void CompactIfWasteful() noexcept;

  size_t Home(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }
  void PrefetchHome(uint64_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[Home(key)]);
  }
  // The longer value held under key, which a Put of the same length writes over.
  void PrefetchHeld(uint64_t key) const {
    const size_t at = IndexOf(key);
    if (at != slots_.size() && SizeOf(slots_[at]) > kInline) __builtin_prefetch(slots_[at].block, 1);
  }
  // The key's slot, or slots_.size() when absent (also with no slots).
  size_t IndexOf(uint64_t key) const;
  // The key's slot, or the free slot that ends its probe run when absent;
  // needs slots.
  size_t SlotFor(uint64_t key) const;
  // Doubles the slots (or makes the first ones); moves every entry.
  void Grow() { Rehash(slots_.empty() ? 16 : 2 * slots_.size()); }
  // Moves every entry into `size` slots (a power of two, above count_).
  void Rehash(size_t size);

  std::vector<Slot> slots_;  // size a power of two, or empty
  unsigned shift_ = 64;      // 64 - log2(slots)
  uint64_t count_ = 0;
  ByteArena arena_;
};

}  // namespace tavrel_encrypted_index::internal::backing_store

namespace tavrel {
namespace backing_store = tavrel_encrypted_index::internal::backing_store;
}  // namespace tavrel
