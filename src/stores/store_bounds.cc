#include "stores/store_bounds.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

namespace tavrel_encrypted_index::internal::backing_store {

namespace {

constexpr const char* kTestHook = "TAVREL_TEST_STORE_BOUNDS_MS";

// A positive decimal number of milliseconds, or 0 when the text is not one.
long long Milliseconds(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoll(text);
}

}  // namespace

StoreBounds CurrentStoreBounds() {
  StoreBounds bounds;
  const char* hook = std::getenv(kTestHook);
  if (hook == nullptr) return bounds;
  const std::string text(hook);
  const size_t comma = text.find(',');
  if (comma == std::string::npos) return bounds;
  const long long connect = Milliseconds(text.substr(0, comma));
  const long long call = Milliseconds(text.substr(comma + 1));
  if (connect > 0) bounds.connect = std::min(bounds.connect, std::chrono::milliseconds(connect));
  if (call > 0) bounds.call = std::min(bounds.call, std::chrono::milliseconds(call));
  return bounds;
}

int Deadline::MillisecondsUntil(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

}  // namespace tavrel_encrypted_index::internal::backing_store
