// The writer lock that keeps changes of several processes to one stored
// index apart.
#include <utility>

#include "core/encrypted_index.h"
#include "core/serialized_index.h"
#include "engine/index_engine.h"

namespace tavrel {

std::unique_ptr<backing_store::WriterLock> EncryptedIndex::LockWriters() {
  std::unique_ptr<backing_store::WriterLock> lock = engine->index_store().LockWriters(index_name, writer_lock_wait);
  if (!lock) return lock;
  // Another process may have trained the index since it was opened here: a
  // change made with stale codebooks would put items into the wrong lists.
  SerializedIndexContents stored = DeserializeIndex(engine->LoadEncryptedConfig(engine->index_name() + ".ixb"));
  *quantizer = std::move(stored.quantizer);
  is_trained = stored.is_trained;
  return lock;
}

std::unique_ptr<backing_store::WriterLock> EncryptedIndex::BeginChange() {
  std::unique_ptr<backing_store::WriterLock> lock = LockWriters();
  FinishInterruptedTraining();
  return lock;
}

}  // namespace tavrel
