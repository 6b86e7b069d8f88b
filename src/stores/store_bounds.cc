/*
 * Hands out the connect and call bounds, each possibly shortened by values that tests store in two
 * relaxed atomics, and turns a deadline's remaining time into whole milliseconds for poll().
 */
#include "stores/store_bounds.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

namespace tavrel_encrypted_index::internal::backing_store {

namespace {

// The shortened bounds in milliseconds; 0: the default.
std::atomic<int64_t> g_connect_ms{0};
std::atomic<int64_t> g_call_ms{0};

// A positive stored value can only shorten: fallback 5000 with 200 gives 200, with 9000 gives
// 5000, and 0 keeps 5000.
std::chrono::milliseconds Shorter(std::chrono::milliseconds fallback, int64_t ms) {
  return ms > 0 ? std::min(fallback, std::chrono::milliseconds(ms)) : fallback;
}

}  // namespace

StoreBounds CurrentStoreBounds() {
  StoreBounds bounds;
  bounds.connect = Shorter(bounds.connect, g_connect_ms.load(std::memory_order_relaxed));
  bounds.call = Shorter(bounds.call, g_call_ms.load(std::memory_order_relaxed));
  return bounds;
}

void ShortenStoreBoundsForTests(std::chrono::milliseconds connect, std::chrono::milliseconds call) {
  // Negative counts are stored as 0, which means the default.
  g_connect_ms.store(std::max<int64_t>(0, connect.count()), std::memory_order_relaxed);
  g_call_ms.store(std::max<int64_t>(0, call.count()), std::memory_order_relaxed);
}

int Deadline::MillisecondsUntil(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding up keeps 0.3 ms left as 1, not a zero timeout.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

}  // namespace tavrel_encrypted_index::internal::backing_store
