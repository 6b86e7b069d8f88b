/*
 * Writes PostgreSQL's binary wire forms into strings. Every integer goes out big-endian through
 * AppendInt32, and array elements and COPY fields share one layout: a four-byte length, then the
 * bytes. Start writes an array header that already states the element count, so the Append calls
 * that follow must add exactly that many elements.
 */
#include "stores/postgres/postgres_arrays.h"

#include <charconv>
#include <limits>
#include <stdexcept>

namespace tavrel_encrypted_index::internal::backing_store {

namespace {

// The five int32 words Start writes: dimensions, NULL flag, element type, count and lower bound.
constexpr size_t kHeaderBytes = 20;
constexpr size_t kLengthBytes = 4;
// The protocol gives a parameter's length as an int32.
constexpr size_t kMaxParameterBytes = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// Most significant byte first: 25 becomes 00 00 00 19.
void AppendInt32(std::string& out, uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 8), static_cast<char>(value)};
  out.append(bytes, sizeof(bytes));
}

// An array element and a COPY field share one form: the length, then the bytes.
void AppendField(std::string& out, const uint8_t* data, size_t size) {
  AppendInt32(out, static_cast<uint32_t>(size));
  // A zero size writes only the length 0, which is an empty value, not a NULL.
  if (size != 0) out.append(reinterpret_cast<const char*>(data), size);
}

// The key's decimal text as a field.
void AppendKeyField(std::string& out, uint64_t key) {
  char digits[BinaryArray::kMaxKeyDigits];
  // A uint64 has at most 20 decimal digits, so to_chars always fits: key 42 becomes length 2, then
  // "42".
  const auto end = std::to_chars(digits, digits + sizeof(digits), key).ptr;
  AppendInt32(out, static_cast<uint32_t>(end - digits));
  out.append(digits, end);
}

}  // namespace

void BinaryArray::Start(uint32_t element_type, size_t count, size_t element_bytes) {
  // Dividing first keeps kLengthBytes * count from overflowing. Once both tests pass, the header,
  // the length words and the element bytes together fit in one int32 length.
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

void BinaryArray::AppendKey(uint64_t key) { AppendKeyField(bytes_, key); }

void BinaryArray::Append(const uint8_t* data, size_t size) { AppendField(bytes_, data, size); }

void BinaryArray::AppendTid(uint64_t place) {
  AppendInt32(bytes_, kTidBytes);
  AppendInt32(bytes_, static_cast<uint32_t>(place >> 16));
  const char line[2] = {static_cast<char>(place >> 8), static_cast<char>(place)};
  bytes_.append(line, sizeof(line));
}

void AppendCopyHeader(std::string& out) {
  // sizeof counts the trailing NUL, so the signature goes out as 11 bytes.
  static constexpr char kSignature[] = "PGCOPY\n\377\r\n";  // and its terminating NUL
  out.append(kSignature, sizeof(kSignature));
  AppendInt32(out, 0);  // flags
  AppendInt32(out, 0);  // no header extension
}

void AppendCopyRow(std::string& out, uint64_t key, const uint8_t* data, size_t size, uint64_t partition) {
  if (size > kMaxParameterBytes) throw std::length_error("Too much data for one PostgreSQL value");
  // Each row starts with its field count as a big-endian int16.
  static constexpr char kThreeFields[] = {0, 3};
  out.append(kThreeFields, sizeof(kThreeFields));
  AppendKeyField(out, key);
  AppendField(out, data, size);
  // The partition is an eight-byte BIGINT: length 8, then the high half, then the low half.
  AppendInt32(out, 8);
  AppendInt32(out, static_cast<uint32_t>(partition >> 32));
  AppendInt32(out, static_cast<uint32_t>(partition));
}

void AppendCopyTrailer(std::string& out) {
  // A field count of -1 ends the COPY data.
  static constexpr char kEnd[] = {'\xff', '\xff'};
  out.append(kEnd, sizeof(kEnd));
}

KeyArrayParameter::KeyArrayParameter(const uint64_t* keys, size_t count) {
  array_.Start(BinaryArray::kText, count, count * BinaryArray::kMaxKeyDigits);
  for (size_t i = 0; i < count; ++i) array_.AppendKey(keys[i]);
  // value_ points into array_'s buffer, which nothing changes after this, so Params stays usable
  // while this object lives.
  value_ = array_.bytes().data();
  length_ = static_cast<int>(array_.bytes().size());
}

}  // namespace tavrel_encrypted_index::internal::backing_store
