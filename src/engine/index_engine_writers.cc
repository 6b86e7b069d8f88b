// The writer lock of the engine's stores, and the raw reads of them that
// the index core needs.
#include "engine/index_engine.h"

namespace tavrel {

IndexWriterLock IndexEngine::LockWriters(std::chrono::milliseconds wait) {
  IndexWriterLock lock(index_store_->LockWriters(index_name_, wait));
  // Every store writes under this lock only while it is still this
  // writer's: a holder that stalled past its expiry writes nothing more.
  FenceWrites(lock.held());
  return lock;
}

void IndexEngine::FenceWrites(const backing_store::WriterLock* lock) {
  for (Keystore* store : {index_store_.get(), data_store_.get(), config_store_.get(), items_store_.get()}) {
    store->FenceWrites(lock);
  }
}

std::vector<uint8_t> IndexEngine::StoredCounterMap() { return index_store_->GetItem(kCounterMapKey); }

bool IndexEngine::RecordsInProcess() { return data_store_->SpeedHooks().Capabilities().views_in_place; }

uint64_t IndexEngine::StoredRecordCount() { return data_store_->GetItemCount(); }

}  // namespace tavrel
