// Key sets as one binary array parameter: PostgreSQL parses and plans a
// statement with `key = ANY($1::text[])` once, whatever the number of keys,
// where a list of literals costs the server a parse per key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stores/postgres_session.h"

namespace tavrel_encrypted_index::internal::backing_store {

// Replaces `out` with the binary form of a one-dimensional text[] whose
// elements are the decimal texts of `keys` (the stored form of item keys),
// in order and without NULLs. Sent with parameter format 1.
void EncodeKeyArray(const std::vector<uint64_t>& keys, std::string& out);

// `keys` as the only, binary, parameter of a statement.
class KeyArrayParameter {
 public:
  explicit KeyArrayParameter(const std::vector<uint64_t>& keys) {
    EncodeKeyArray(keys, bytes_);
    value_ = bytes_.data();
    length_ = static_cast<int>(bytes_.size());
  }
  KeyArrayParameter(const KeyArrayParameter&) = delete;
  KeyArrayParameter& operator=(const KeyArrayParameter&) = delete;

  // Valid while this object lives; result_format 1 asks for binary results.
  PgParams Params(int result_format = 0) const { return {1, &value_, &length_, &kBinary, result_format}; }

 private:
  static constexpr int kBinary = 1;
  std::string bytes_;
  const char* value_ = nullptr;
  int length_ = 0;
};

}  // namespace tavrel_encrypted_index::internal::backing_store
