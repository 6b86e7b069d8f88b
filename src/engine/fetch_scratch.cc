// FetchScratch: a cold fetch's per-entry arrays, reused fetch after fetch.
#include "engine/fetch_scratch.h"

#include <openssl/crypto.h>

#include <utility>

namespace tavrel {

namespace {

// Counts capacity, not size, so room that Clear leaves behind still counts against the bound.
template <typename T>
uint64_t RoomOf(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

uint64_t HeldBytes(const HeldRecordRuns& held) {
  uint64_t bytes = RoomOf(held.runs);
  for (const HeldRecordRuns::Run& run : held.runs) bytes += RoomOf(run.keys) + RoomOf(run.bytes) + RoomOf(run.views);
  return bytes;
}

}  // namespace

// Wipes the whole capacity, because cleared label pairs still sit in the room that Clear kept.
FetchScratch::~FetchScratch() {
  OPENSSL_cleanse(label_room.labels.data(), RoomOf(label_room.labels));
  OPENSSL_cleanse(label_room.masks.data(), RoomOf(label_room.masks));
}

uint64_t FetchScratch::Bytes() const {
  return RoomOf(keys) + RoomOf(records) + RoomOf(label_room.labels) + RoomOf(label_room.masks) + RoomOf(order.distinct) +
         RoomOf(order.first_entry) + RoomOf(order.taken) + RoomOf(order.list_end) + order_scratch.positions.bytes() +
         RoomOf(order_scratch.last_list) + RoomOf(record_list) + RoomOf(readable) + plaintexts.bytes() +
         HeldBytes(held_records);
}

// Must not throw: GiveBack, which is noexcept, calls it before keeping the arrays.
void FetchScratch::Clear() noexcept {
  keys.clear();
  records.clear();
  label_room.labels.clear();
  label_room.masks.clear();
  order.distinct.clear();
  order.first_entry.clear();
  order.taken.clear();
  order.list_end.clear();
  order.shared_items = false;
  order_scratch.last_list.clear();
  record_list.clear();
  readable.clear();
  held_records.Clear();
}

// Moving kept_ out leaves the pool empty, so a fetch that runs at the same time builds new arrays.
std::shared_ptr<FetchScratch> SpareScratch::Take(uint64_t most_bytes) {
  std::unique_ptr<FetchScratch> scratch;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    scratch = std::move(kept_);
  }
  if (!scratch) scratch = std::make_unique<FetchScratch>();
  // The deleter holds the pool, which may then outlive the engine.
  std::shared_ptr<SpareScratch> pool = shared_from_this();
  FetchScratch* raw = scratch.release();
  return std::shared_ptr<FetchScratch>(
      raw, [pool = std::move(pool), most_bytes](FetchScratch* s) { pool->GiveBack(s, most_bytes); });
}

void SpareScratch::GiveBack(FetchScratch* scratch, uint64_t most_bytes) noexcept {
  std::unique_ptr<FetchScratch> owned(scratch);
  // Too large: returning frees the arrays through `owned`.
  if (owned->Bytes() > most_bytes) return;
  owned->Clear();
  try {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Only one set is kept; when another is already there, this one is freed as `owned` leaves
    // scope.
    if (!kept_) kept_ = std::move(owned);
  } catch (...) {
    // A lock that cannot be taken keeps nothing: the arrays are freed here.
  }
}

}  // namespace tavrel
