/*
 * Encodes a key list as one binary text[] parameter: a 20-byte header of five big-endian int32
 * fields, then, for each key, its digit count followed by its decimal digits.
 */
#include "stores/postgres_key_array.h"

#include <charconv>
#include <limits>
#include <stdexcept>

namespace tavrel_encrypted_index::internal::backing_store {

namespace {

constexpr uint32_t kTextOid = 25;
constexpr size_t kMaxDigits = 20;  // of a uint64_t

void AppendInt32(std::string& out, uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 8), static_cast<char>(value)};
  out.append(bytes, sizeof(bytes));
}

}  // namespace

void EncodeKeyArray(const std::vector<uint64_t>& keys, std::string& out) {
  // The whole parameter's length is an int32 in the protocol too.
  if (keys.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) / (4 + kMaxDigits)) {
    throw std::length_error("Too many keys for one statement");
  }
  out.clear();
  // Reserves the worst case of 24 bytes per key, so the appends never reallocate; the key 42 takes
  // 4 + 2 bytes.
  out.reserve(20 + keys.size() * (4 + kMaxDigits));
  AppendInt32(out, 1);  // dimensions
  AppendInt32(out, 0);  // no NULL elements
  AppendInt32(out, kTextOid);
  AppendInt32(out, static_cast<uint32_t>(keys.size()));
  AppendInt32(out, 1);  // lower bound
  char digits[kMaxDigits];
  for (const uint64_t key : keys) {
    // to_chars cannot run out of room here: 20 chars hold every uint64_t, so end - digits is the
    // digit count.
    const auto end = std::to_chars(digits, digits + sizeof(digits), key).ptr;
    AppendInt32(out, static_cast<uint32_t>(end - digits));
    out.append(digits, end);
  }
}

}  // namespace tavrel_encrypted_index::internal::backing_store
