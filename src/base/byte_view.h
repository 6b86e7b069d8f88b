// A read-only view of bytes owned elsewhere: a store's answer, a record
// inside a decrypted buffer, a slice of a blob. The one byte-view type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrel {

struct ByteView {
  const uint8_t* data = nullptr;
  size_t size = 0;

  ByteView() = default;
  ByteView(const uint8_t* d, size_t n) : data(d), size(n) {}
  ByteView(const std::vector<uint8_t>& v) : data(v.data()), size(v.size()) {}  // NOLINT: implicit by design
};

}  // namespace tavrel
