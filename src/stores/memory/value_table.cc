#include "stores/memory/value_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/fresh_pages.h"
#include "base/team_size.h"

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
  if (SizeOf(slot) > kInline) arena_.Drop(slot.held.block, slot.held.room);
  slot.state = 0;
}

void ValueTable::CompactIfWasteful() noexcept {
  if (!arena_.Wasteful(slot_count_ * sizeof(Slot))) return;
  try {
    Compact();
  } catch (const std::bad_alloc&) {
    // The values stay where they are.
  }
}

void ValueTable::Compact() {
  // Each longer value: its place in the arena's order, and its slot.
  std::vector<std::pair<uint64_t, size_t>> order;
  uint64_t live = 0;
  for (size_t i = 0; i < slot_count_; ++i) {
    const Slot& slot = slots_[i];
    if (slot.state != 0 && SizeOf(slot) > kInline) {
      order.emplace_back(arena_.Position(slot.held.block), i);
      live += slot.held.room;
    }
  }
  if (order.empty()) return;
  std::sort(order.begin(), order.end());
  // The last allocation: the copies below fit in the chunk it makes.
  arena_.Reserve(live);
  for (const auto& [position, i] : order) {
    Slot& slot = slots_[i];
    uint8_t* to = arena_.Allocate(slot.held.room);
    std::memcpy(to, slot.held.block, SizeOf(slot));
    arena_.Keep(to, slot.held.room);
    arena_.Drop(slot.held.block, slot.held.room);
    slot.held.block = to;
  }
}

bool ValueTable::ArenaPosition(uint64_t key, uint64_t* position) const {
  const size_t at = IndexOf(key);
  if (at == slot_count_ || SizeOf(slots_[at]) <= kInline) return false;
  *position = arena_.Position(slots_[at].held.block);
  return true;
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

namespace {

// Single-thread cost of one old slot in a resize (both passes over the old
// slots), which sizes its team. Measured by bench/run.sh train (trained
// upsert), where both tables of a large index double.
constexpr double kResizeSlotNs = 15.0;
// The lowest 1/16 of the old slots move on the calling thread: their new
// places may lie among them.
constexpr unsigned kSerialShift = 4;

// The first slot above the wave that holds slot p (p > 0): waves are the
// ranges [2^j, 2^(j+1)).
size_t WaveTop(size_t p) { return size_t{1} << (64 - __builtin_clzll(p)); }
// Marks a new place beside which a key is put back instead.
constexpr uint64_t kPutBack = uint64_t{1} << 63;

}  // namespace

// Where Resize moves each old slot's key. Past the first free slot no run
// wraps around the end, and each key sits at its home or just after the key
// before it. Keys lie in the order of their hashes, so their new homes (the
// hashes' top bits) keep that order too: a key's new place is its new home
// (at or above the old one) or just after the key before it there; by
// induction that is at or above its old slot and below every later key's.
// The keys before the first free slot, and those whose new place would pass
// the end, are put back one by one once the others are in.
struct ValueTable::ResizePlan {
  size_t old = 0;         // slots before
  size_t size = 0;        // slots after
  unsigned shift = 64;    // of `size` slots
  size_t first_free = 0;  // the first free old slot
  int team = 1;
  // Old slots move in waves from the top, each wave [2^j, 2^(j+1)) on the
  // team at once: every new place is at or above the old slot, so a wave's
  // keys land above it, where the waves before have left; a key whose new
  // place would lie inside its own wave (only in a run longer than half
  // its position) is put back instead. Below serial_top the keys move on
  // one thread from the top down, so each writes only into a free slot
  // (a team of one moves them all so).
  size_t serial_top = 0;
  // Each used old slot's new place, marked kPutBack for a key to put back.
  // Read only where a slot is used, so left unset: its pages are first
  // written by the team in Place instead of zeroed on the calling thread
  // (bench/run.sh train, the trained upsert, where both tables double).
  std::unique_ptr<uint64_t[]> target;
  size_t put_back = 0;  // keys to put back, those below first_free included

  size_t parts() const { return static_cast<size_t>(team); }
  // The old slots of one part of Place: [Bound(part), Bound(part + 1)).
  size_t Bound(size_t part) const { return first_free + (old - first_free) * part / parts(); }
  uint64_t Marked(size_t p, uint64_t place) const {
    const bool back = place >= size || (p >= serial_top && place < WaveTop(p));
    return back ? place | kPutBack : place;
  }
  // Fills `target` and counts put_back: first each part of the old slots as
  // if no key came before it, on the team; then each part after the first
  // moved up past the keys before it.
  void Place(const Slot* from);
  // That second step, which changes only a part's keys up to the first one
  // already clear of the keys before it.
  void Join(const Slot* from, const std::vector<uint64_t>& part_next, const std::vector<size_t>& part_back);
};

void ValueTable::ResizePlan::Place(const Slot* from) {
  std::vector<uint64_t> part_next(parts(), 0);  // the place after a part's last key
  std::vector<size_t> part_back(parts(), 0);    // keys of a part to put back
#pragma omp parallel for num_threads(team) if (team > 1) schedule(static, 1)
  for (size_t part = 0; part < parts(); ++part) {
    uint64_t next = 0;
    size_t back = 0;
    for (size_t p = Bound(part); p < Bound(part + 1); ++p) {
      if (from[p].state == 0) continue;
      const uint64_t place = std::max<uint64_t>(HomeFor(from[p].key, shift), next);
      target[p] = Marked(p, place);
      back += target[p] >> 63;
      next = place + 1;
    }
    part_next[part] = next;
    part_back[part] = back;
  }
  Join(from, part_next, part_back);
}

void ValueTable::ResizePlan::Join(const Slot* from, const std::vector<uint64_t>& part_next,
                                  const std::vector<size_t>& part_back) {
  put_back = first_free + part_back[0];
  uint64_t next = part_next[0];
  for (size_t part = 1; part < parts(); ++part) {
    const size_t end = Bound(part + 1);
    size_t p = Bound(part);
    for (; p < end; ++p) {
      if (from[p].state == 0) continue;
      if ((target[p] & ~kPutBack) >= next) break;
      put_back -= target[p] >> 63;
      target[p] = Marked(p, next++);
      put_back += target[p] >> 63;
    }
    if (p != end) next = part_next[part];
    put_back += part_back[part];
  }
}

ValueTable::ResizePlan ValueTable::PlanResize(size_t size) const {
  ResizePlan plan;
  plan.old = slot_count_;
  plan.size = size;
  plan.shift = 64 - static_cast<unsigned>(__builtin_ctzll(size));
  while (plan.first_free < plan.old && slots_[plan.first_free].state != 0) ++plan.first_free;
  plan.team = plan.old == 0 ? 1 : tavrel::TeamForWork(kResizeSlotNs * static_cast<double>(plan.old));
  plan.serial_top = plan.team == 1 ? plan.old : std::max(plan.first_free, plan.old >> kSerialShift);
  plan.target.reset(new uint64_t[plan.old]);
  plan.Place(slots_);
  return plan;
}

void ValueTable::Resize(size_t size) {
  const ResizePlan plan = PlanResize(size);
  std::vector<Slot> again(plan.put_back);
  // The last step that can fail: from here on nothing throws.
  slot_memory_.Grow(size * sizeof(Slot));
  slots_ = static_cast<Slot*>(slot_memory_.data());
  tavrel::FaultInPages(slots_ + plan.old, (size - plan.old) * sizeof(Slot));
  const size_t kept = MoveToPlaces(plan, again);
  slot_count_ = size;
  shift_ = plan.shift;
  PutBack(again, kept);
}

size_t ValueTable::MoveToPlaces(const ResizePlan& plan, std::vector<Slot>& again) noexcept {
  std::atomic<size_t> kept{0};  // slots in `again`
  for (size_t p = 0; p < plan.first_free; ++p) {
    again[kept++] = slots_[p];
    slots_[p].state = 0;
  }
  Slot* const slots = slots_;
  const uint64_t* const to = plan.target.get();
  const auto move = [slots, to, &again, &kept](size_t p) {
    Slot& slot = slots[p];
    if (slot.state == 0 || to[p] == p) return;
    if ((to[p] & kPutBack) != 0) {
      again[kept.fetch_add(1, std::memory_order_relaxed)] = slot;
    } else {
      slots[to[p]] = slot;  // the block moves with the slot
    }
    slot.state = 0;
  };
  const int team = plan.team;
  for (size_t top = plan.old; top > plan.serial_top;) {
    const size_t bottom = std::max(top / 2, plan.serial_top);
    const int64_t count = static_cast<int64_t>(top - bottom);
#pragma omp parallel for num_threads(team) if (team > 1) schedule(static)
    for (int64_t i = 0; i < count; ++i) move(bottom + static_cast<size_t>(i));
    top = bottom;
  }
  for (size_t p = plan.serial_top; p-- > plan.first_free;) move(p);
  return kept.load();
}

void ValueTable::PutBack(const std::vector<Slot>& again, size_t kept) noexcept {
  for (size_t i = 0; i < kept; ++i) {
    bool present = false;
    const size_t at = SlotFor(again[i].key, &present);
    OpenSlot(at);
    slots_[at] = again[i];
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
  // A value replaced by one that fits its room (a record re-encrypted, as
  // training and re-upserts do; a field summary that gained a hash or two)
  // is written over in place: no garbage.
  const bool held = present && SizeOf(slots_[at]) > kInline;
  if (held && size > kInline && size <= slots_[at].held.room && slots_[at].held.room <= GrownRoom(size)) {
    std::memmove(slots_[at].held.block, data, size);
    slots_[at].state = kUsed | size;
    return true;
  }
  // Everything that can fail comes first; room taken in the arena by a
  // failed call is garbage, which a later compaction frees.
  uint8_t* block = nullptr;
  uint64_t room = 0;
  if (size > kInline) {
    room = held && size > SizeOf(slots_[at]) ? GrownRoom(size) : ByteArena::Rounded(size);
    block = arena_.Allocate(room);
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
    slot.held = {block, room};
    arena_.Keep(block, room);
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
