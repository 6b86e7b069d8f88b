// Items by id: Get reads records and contents back, Delete removes them.
#include <stdexcept>
#include <string>

#include "core/encrypted_index.h"
#include "engine/index_engine.h"

namespace tavrel {

std::vector<ItemRecord> EncryptedIndex::Get(const std::vector<std::string>& ids,
                                            const std::vector<int32_t>& include) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  logger->Info("Get " + std::to_string(ids.size()));
  if (!engine) FailNotConnected();
  // Records stay in place while a training moves the items: only whether
  // the index is still there matters.
  CatchUp();
  return engine->GetItems(ids, MaskOf(include));
}

void EncryptedIndex::Delete(const std::vector<std::string>& ids) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  logger->Info("Deleting item");
  if (!engine) FailNotConnected();
  if (ids.empty()) return;
  const auto writers = BeginChange();
  try {
    engine->DeleteItems(ids);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    // Records go before contents, each item's record in one step: an item
    // is either gone or still readable and found.
    const std::string message = "Error deleting items: " + std::string(e.what()) +
                                "; items of this call may be deleted in part, each either gone or still found; "
                                "the call may be repeated";
    LogCriticalAndThrow(*logger, message);
  }
}

}  // namespace tavrel
