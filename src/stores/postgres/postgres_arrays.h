// Key sets and value lists as binary array parameters: PostgreSQL parses and
// plans a statement over `$1::text[]` once, whatever the number of elements,
// where a list of literals or of one parameter per row costs the server a
// parse per element. Also the binary rows of a COPY into an item table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stores/postgres/postgres_session.h"

namespace tavrel_encrypted_index::internal::backing_store {

// Builds the binary form of a one-dimensional array without NULLs, sent with
// parameter format 1. Elements: item keys as their stored decimal text
// (text[]), or values as raw bytes (bytea[]). Reusable: Start clears it.
class BinaryArray {
 public:
  static constexpr uint32_t kText = 25;
  static constexpr uint32_t kBytea = 17;
  static constexpr uint32_t kTid = 27;
  static constexpr size_t kTidBytes = 6;
  static constexpr size_t kMaxKeyDigits = 20;

  // Begins an array of `count` elements of type `element_type`, with room
  // for `element_bytes` bytes of elements. Throws std::length_error for an
  // array too long for one parameter.
  void Start(uint32_t element_type, size_t count, size_t element_bytes);
  // The decimal text of `key`, at most kMaxKeyDigits bytes.
  void AppendKey(uint64_t key);
  void Append(const uint8_t* data, size_t size);
  // A row's place (tid[]): page and line as RowPlaces packs them.
  void AppendTid(uint64_t place);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Rows of an item table in COPY's binary format (key as its decimal text,
// value as raw bytes, partition id as a BIGINT), appended to `out`: the
// header, then rows, then the trailer. Throws std::length_error for a value
// longer than one field may be.
void AppendCopyHeader(std::string& out);
void AppendCopyRow(std::string& out, uint64_t key, const uint8_t* data, size_t size, uint64_t partition);
void AppendCopyTrailer(std::string& out);

// `keys` as the only, binary, parameter of a statement: a text[].
class KeyArrayParameter {
 public:
  explicit KeyArrayParameter(const std::vector<uint64_t>& keys) : KeyArrayParameter(keys.data(), keys.size()) {}
  KeyArrayParameter(const uint64_t* keys, size_t count);
  KeyArrayParameter(const KeyArrayParameter&) = delete;
  KeyArrayParameter& operator=(const KeyArrayParameter&) = delete;

  // Valid while this object lives; result_format 1 asks for binary results.
  PgParams Params(int result_format = 0) const { return {1, &value_, &length_, &kBinary, result_format}; }

 private:
  static constexpr int kBinary = 1;
  BinaryArray array_;
  const char* value_ = nullptr;
  int length_ = 0;
};

}  // namespace tavrel_encrypted_index::internal::backing_store
