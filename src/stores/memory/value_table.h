// ValueTable: byte values under 64-bit keys, for the in-process store.
//
// One flat array of 32-byte slots, open addressing with linear probing, so a
// lookup touches one or two cache lines where a node-based map chases three
// pointers. Each run of slots holds its keys in the order of their hashes
// (a key goes in before the first one that sits nearer its own home, or as
// near with a larger hash), which lets the table grow where it lies: after
// the slot memory is remapped larger, every key moves up to its new place
// in one pass from the top, with no second array of slots. Values of up to
// 16 bytes (label entries) live inside their slot; longer ones (records) in
// the table's ByteArena. Batch lookups prefetch the slots of the keys some
// steps ahead, so the misses of a batch overlap instead of queueing one
// after another.
//
// A present key with an empty value is an entry (Find gives it, size 0).
// Pointers into the table are valid until the next call that changes it.
// Not thread-safe; copying is refused, moving is allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/byte_view.h"
#include "base/remapped_buffer.h"
#include "stores/memory/byte_arena.h"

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
  // place when the new value fits the room the old one has in the arena,
  // and does not leave most of it unused); whether the key was present.
  // Strong guarantee: on std::bad_alloc the table holds what it held.
  // New keys' longer values lie one after another in the order they are
  // put (a new chunk starts a new stretch), and a compaction keeps that
  // order.
  bool Put(uint64_t key, const uint8_t* data, uint64_t size);
  // Removes the key; whether it was present.
  bool Erase(uint64_t key);
  // Makes room for `count` entries in one step, so a table about to be
  // filled does not grow on every doubling. Never shrinks.
  void Reserve(uint64_t count);
  // Reserve(size() + entries), and room for `value_bytes` bytes of longer
  // values (none when 0) in one arena chunk whose pages are faulted in by a
  // team, so the Puts that follow neither grow the table nor fault pages one
  // at a time.
  void ReserveMore(uint64_t entries, uint64_t value_bytes);

  // The value under key, or nullptr data with `found` false.
  ByteView Find(uint64_t key, bool* found) const;

  // For i in [0, n): visit(i, value) for each present key, in key order,
  // with the slots of later keys prefetched. Absent keys are skipped.
  template <typename Visit>
  void FindEach(const uint64_t* keys, size_t n, Visit&& visit) const {
    if (slot_count_ == 0) return;
    for (size_t i = 0; i < n && i < kPrefetchAhead; ++i) PrefetchHome(keys[i]);
    for (size_t i = 0; i < n; ++i) {
      if (i + kPrefetchAhead < n) PrefetchHome(keys[i + kPrefetchAhead]);
      const size_t at = IndexOf(keys[i]);
      if (at != slot_count_) visit(i, View(slots_[at]));
    }
  }

  // Put(keys[i], value(i)) for i in [0, n), skipping empty values when
  // `skip_empty`. The slots of later keys are prefetched, then the values
  // they hold (which a value of the same length is written over in place)
  // and the values to come, so a batch's misses overlap instead of queueing
  // one after another. Finding a held value takes a whole probe, so it is
  // looked for only while recent puts found their keys present: a batch of
  // new keys stops paying for it after a few (bench/run.sh engine, AddItems).
  template <typename Value>
  void PutEach(const uint64_t* keys, size_t n, bool skip_empty, Value&& value) {
    constexpr size_t kHeldAhead = kPrefetchAhead / 2;
    constexpr size_t kHeldWindow = 64;
    size_t since_present = 0;  // puts since one found its key present
    for (size_t i = 0; i < n && i < kPrefetchAhead; ++i) PrefetchHome(keys[i]);
    for (size_t i = 0; i < n; ++i) {
      if (i + kPrefetchAhead < n) PrefetchHome(keys[i + kPrefetchAhead]);
      if (i + kHeldAhead < n) {
        if (since_present < kHeldWindow) PrefetchHeld(keys[i + kHeldAhead]);
        __builtin_prefetch(value(i + kHeldAhead).data);
      }
      const ByteView bytes = value(i);
      if (bytes.size != 0 || !skip_empty) since_present = Put(keys[i], bytes.data, bytes.size) ? 0 : since_present + 1;
    }
  }

  uint64_t size() const { return count_; }
  // Entries the table holds before it must grow.
  uint64_t capacity() const { return MostEntries(slot_count_); }
  // Bytes the arena has handed out for longer values, garbage included.
  uint64_t arena_bytes() const { return arena_.used(); }
  // Chunks of the arena (each freed once it holds no live value).
  size_t arena_chunks() const { return arena_.chunk_count(); }
  // Where the value under key lies among the longer values, in the order
  // their room was handed out (for tests of the layout); absent or short
  // values: false.
  bool ArenaPosition(uint64_t key, uint64_t* position) const;
  // Bytes of the slot array.
  uint64_t slot_bytes() const { return slot_count_ * sizeof(Slot); }
  bool empty() const { return count_ == 0; }

 private:
  // Entries `slots` slots hold at most: the table grows before it fills
  // further, which keeps probe runs short.
  static uint64_t MostEntries(size_t slots) { return 7 * slots / 10; }

  static constexpr uint64_t kInline = 16;  // values this long stay in the slot
  static constexpr uint64_t kUsed = uint64_t{1} << 63;
  static constexpr size_t kPrefetchAhead = 12;

  // A value longer than kInline: its block in arena_ and the room the
  // block takes there (its size rounded up, or more for a value that grew).
  struct Held {
    uint8_t* block;
    uint64_t room;
  };
  struct Slot {
    uint64_t key;
    uint64_t state;  // 0: free; else kUsed | value size
    union {
      uint8_t bytes[kInline];
      Held held;  // for values longer than kInline
    };
  };
  static_assert(sizeof(Slot) == 32, "two slots per cache line");

  static uint64_t SizeOf(const Slot& slot) { return slot.state & ~kUsed; }
  // The room a value takes that replaced a shorter one: an eighth more than
  // it needs, so a value that grows a little at each write (a field summary
  // gaining hashes) is written over in place most of the time instead of
  // leaving its old copy as garbage at every write.
  static uint64_t GrownRoom(uint64_t size) { return ByteArena::Rounded(size + size / 8); }
  static ByteView View(const Slot& slot) {
    const uint64_t size = SizeOf(slot);
    return {size <= kInline ? slot.bytes : slot.held.block, size};
  }
  // Drops the slot's value; the slot becomes free.
  void Release(Slot& slot);
  // Compacts once garbage outweighs the live values and the slots (which
  // a compaction reads); a compaction that cannot get its memory leaves
  // every value where it is.
  void CompactIfWasteful() noexcept;
  // Copies the live longer values, in the order their room was handed out,
  // into one fresh chunk; each chunk they leave is freed once empty, so the
  // copy holds little more than the values at any time. Strong guarantee:
  // on std::bad_alloc nothing has moved.
  void Compact();

  // Distinct keys have distinct hashes; a key's home is its hash's top bits.
  static uint64_t Hash(uint64_t key) { return key * 0x9E3779B97F4A7C15ull; }
  static size_t HomeFor(uint64_t key, unsigned shift) { return static_cast<size_t>(Hash(key) >> shift); }
  size_t Home(uint64_t key) const { return HomeFor(key, shift_); }
  void PrefetchHome(uint64_t key) const {
    // Tested on the pointer: GCC drops the prefetch behind a test of the count.
    if (slots_ != nullptr) __builtin_prefetch(&slots_[Home(key)]);
  }
  // The longer value held under key, which a Put of the same length writes over.
  void PrefetchHeld(uint64_t key) const {
    const size_t at = IndexOf(key);
    if (at != slot_count_ && SizeOf(slots_[at]) > kInline) __builtin_prefetch(slots_[at].held.block, 1);
  }
  // The key's slot, or slot_count_ when absent (also with no slots).
  size_t IndexOf(uint64_t key) const;
  // The key's slot, with `present` true; or, with `present` false, the slot
  // the key belongs in: free, or held by the first key of the run that sits
  // nearer its home. Needs slots.
  size_t SlotFor(uint64_t key, bool* present) const;
  // Frees slot `at` by moving the keys from it to the end of its run one
  // slot on.
  void OpenSlot(size_t at);
  // How far the key in slot `at` sits past its home.
  size_t Displacement(size_t at) const { return (at - Home(slots_[at].key)) & (slot_count_ - 1); }
  // Doubles the slots (or makes the first ones).
  void Grow() { Resize(slot_count_ == 0 ? 16 : 2 * slot_count_); }
  // Grows to `size` slots (a power of two, above the count) where the
  // slots lie, every entry moved to its new place. Strong guarantee.
  void Resize(size_t size);
  // Resize's steps (value_table.cc): where each old slot's key goes, then
  // the slot memory grown and the keys moved there, then the keys that
  // could not move in place put back one by one.
  struct ResizePlan;
  ResizePlan PlanResize(size_t size) const;
  size_t MoveToPlaces(const ResizePlan& plan, std::vector<Slot>& again) noexcept;
  void PutBack(const std::vector<Slot>& again, size_t kept) noexcept;

  tavrel::RemappedBuffer slot_memory_;
  Slot* slots_ = nullptr;   // in slot_memory_
  size_t slot_count_ = 0;   // a power of two, or 0
  unsigned shift_ = 64;     // 64 - log2(slots)
  uint64_t count_ = 0;
  ByteArena arena_;
};

}  // namespace tavrel_encrypted_index::internal::backing_store

namespace tavrel {
namespace backing_store = tavrel_encrypted_index::internal::backing_store;
}  // namespace tavrel
