// The writer lock that keeps changes of several processes to one stored
// index apart.
#include <utility>

#include "core/encrypted_index.h"
#include "core/serialized_index.h"
#include "engine/index_engine.h"

namespace tavrel {

std::unique_ptr<backing_store::WriterLock> EncryptedIndex::TakeWriterLock() {
  // What pre-filtering kept cannot tell this object's own writes from no
  // change: every change comes here first.
  prefilter_cache_.Forget();
  return engine->index_store().LockWriters(index_name, writer_lock_wait);
}

std::unique_ptr<backing_store::WriterLock> EncryptedIndex::LockWriters() {
  std::unique_ptr<backing_store::WriterLock> lock = TakeWriterLock();
  if (!lock) return lock;
  // Every store writes under this lock only while it is still this
  // writer's: a holder that stalled past its expiry writes nothing more.
  for (backing_store::Keystore* store :
       {&engine->index_store(), &engine->data_store(), &engine->config_store(), &engine->items_store()}) {
    store->FenceWrites(lock.get());
  }
  // Another process may have trained the index since it was opened here: a
  // change made with stale codebooks would put items into the wrong lists.
  // It may also have deleted the index, or created it anew, which refuses.
  engine->CheckIndexState();
  ReloadSerialized();
  engine->EnsureIndexState();
  return lock;
}

std::unique_ptr<backing_store::WriterLock> EncryptedIndex::BeginChange() {
  std::unique_ptr<backing_store::WriterLock> lock = LockWriters();
  FinishInterruptedTraining();
  return lock;
}

}  // namespace tavrel
