// Test helper: store bounds shortened for the life of one object (the bounds
// the code under test reads when it opens a connection), put back to the
// defaults afterwards.
#pragma once

#include <chrono>

#include "stores/store_bounds.h"

namespace tavrel::testing {

class ScopedStoreBounds {
 public:
  ScopedStoreBounds(std::chrono::milliseconds connect, std::chrono::milliseconds call) {
    tavrel_encrypted_index::internal::backing_store::ShortenStoreBoundsForTests(connect, call);
  }
  ~ScopedStoreBounds() {
    tavrel_encrypted_index::internal::backing_store::ShortenStoreBoundsForTests(std::chrono::milliseconds(0),
                                                                               std::chrono::milliseconds(0));
  }
  ScopedStoreBounds(const ScopedStoreBounds&) = delete;
  ScopedStoreBounds& operator=(const ScopedStoreBounds&) = delete;
};

}  // namespace tavrel::testing
