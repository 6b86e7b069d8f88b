// The writer lock that keeps changes of several processes to one stored
// index apart.
#include <utility>

#include "core/encrypted_index.h"
#include "core/serialized_index.h"
#include "engine/index_engine.h"

namespace tavrel {

IndexWriterLock EncryptedIndex::TakeWriterLock() {
  // What pre-filtering kept cannot tell this object's own writes from no
  // change: every change comes here first.
  prefilter_cache_.Forget();
  return engine->LockWriters(writer_lock_wait);
}

IndexWriterLock EncryptedIndex::LockWriters() {
  IndexWriterLock lock = TakeWriterLock();
  if (!lock) return lock;
  // Another process may have trained the index since it was opened here: a
  // change made with stale codebooks would put items into the wrong lists.
  // It may also have deleted the index, or created it anew, which refuses.
  engine->CheckIndexState();
  ReloadSerialized();
  engine->EnsureIndexState();
  return lock;
}

IndexWriterLock EncryptedIndex::BeginChange() {
  IndexWriterLock lock = LockWriters();
  FinishInterruptedTraining();
  return lock;
}

}  // namespace tavrel
