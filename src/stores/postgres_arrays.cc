/*
 * Builds the binary form of a one-dimensional PostgreSQL array parameter. Start checks the size
 * and writes the 20-byte header, then each Append or AppendKey call adds one element as a
 * big-endian length followed by its bytes. KeyArrayParameter runs that sequence over a key list
 * and points its value and length at the result.
 */
#include "stores/postgres_arrays.h"

#include <charconv>
#include <limits>
#include <stdexcept>

namespace tavrel_encrypted_index::internal::backing_store {

namespace {

constexpr size_t kHeaderBytes = 20;
constexpr size_t kLengthBytes = 4;
// The protocol gives a parameter's length as an int32.
constexpr size_t kMaxParameterBytes = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// Writes `value` as four big-endian bytes, the byte order of the binary protocol: 1 becomes 00 00
// 00 01.
void AppendInt32(std::string& out, uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 8), static_cast<char>(value)};
  out.append(bytes, sizeof(bytes));
}

}  // namespace

void BinaryArray::Start(uint32_t element_type, size_t count, size_t element_bytes) {
  // The checks run in this order so that nothing wraps: once count is below (max - 20) / 4, the
  // header and the 4 * count lengths fit, and element_bytes must fit in what is left.
  if (count > (kMaxParameterBytes - kHeaderBytes) / kLengthBytes ||
      element_bytes > kMaxParameterBytes - kHeaderBytes - kLengthBytes * count) {
    throw std::length_error("Too much data for one PostgreSQL statement parameter");
  }
  bytes_.clear();
  bytes_.reserve(kHeaderBytes + kLengthBytes * count + element_bytes);
  AppendInt32(bytes_, 1);  // dimensions
  AppendInt32(bytes_, 0);  // no NULL elements
  AppendInt32(bytes_, element_type);
  AppendInt32(bytes_, static_cast<uint32_t>(count));
  AppendInt32(bytes_, 1);  // lower bound
}

void BinaryArray::AppendKey(uint64_t key) {
  char digits[kMaxKeyDigits];
  const auto end = std::to_chars(digits, digits + sizeof(digits), key).ptr;
  AppendInt32(bytes_, static_cast<uint32_t>(end - digits));
  bytes_.append(digits, end);
}

void BinaryArray::Append(const uint8_t* data, size_t size) {
  AppendInt32(bytes_, static_cast<uint32_t>(size));
  if (size != 0) bytes_.append(reinterpret_cast<const char*>(data), size);
}

KeyArrayParameter::KeyArrayParameter(const uint64_t* keys, size_t count) {
  array_.Start(BinaryArray::kText, count, count * BinaryArray::kMaxKeyDigits);
  for (size_t i = 0; i < count; ++i) array_.AppendKey(keys[i]);
  // value_ points into array_'s bytes, so it stays valid only while array_ is unchanged.
  value_ = array_.bytes().data();
  length_ = static_cast<int>(array_.bytes().size());
}

}  // namespace tavrel_encrypted_index::internal::backing_store
