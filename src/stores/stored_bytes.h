// A read-only view of bytes a store answered with, seen where they lie.
#pragma once

#include <cstdint>

namespace tavrel_encrypted_index::internal::backing_store {

struct StoredBytes {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

}  // namespace tavrel_encrypted_index::internal::backing_store

namespace tavrel {
namespace backing_store = tavrel_encrypted_index::internal::backing_store;
}  // namespace tavrel
