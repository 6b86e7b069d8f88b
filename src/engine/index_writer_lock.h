// The index's writer lock as the engine holds it for a change: taken on
// the INDEX store, with every store of the index fenced by it (a store
// that can tie its writes to the lock refuses them once it is lost; see
// Keystore::FenceWrites). Empty where the stores are this process's alone
// and need no lock. Destroying a held lock releases it; never throws.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "stores/keystore.h"

namespace tavrel {

class IndexWriterLock {
 public:
  IndexWriterLock() = default;
  explicit IndexWriterLock(std::unique_ptr<backing_store::WriterLock> lock) : lock_(std::move(lock)) {}
  IndexWriterLock(IndexWriterLock&&) noexcept = default;
  IndexWriterLock& operator=(IndexWriterLock&&) noexcept = default;
  IndexWriterLock(const IndexWriterLock&) = delete;
  IndexWriterLock& operator=(const IndexWriterLock&) = delete;

  // Whether a lock is held (false where the stores need none).
  explicit operator bool() const { return lock_ != nullptr; }

  // Empty while the lock is this process's, or none is held; once it is
  // known lost (another process may hold it now), the message that says so
  // and names the index.
  std::string LostMessage() const { return lock_ ? lock_->LostMessage() : std::string(); }

  // The store's lock, for fencing the stores; null when none is held.
  const backing_store::WriterLock* held() const { return lock_.get(); }

 private:
  std::unique_ptr<backing_store::WriterLock> lock_;
};

}  // namespace tavrel
