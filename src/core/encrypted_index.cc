// Construction, accessors, serialization and deletion of an index.
#include "core/encrypted_index.h"

#include <openssl/crypto.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "core/serialized_index.h"
#include "engine/index_engine.h"
#include "engine/write_failure.h"

namespace tavrel {

EncryptedIndex::EncryptedIndex(std::string index_name, const std::array<uint8_t, 32>& index_key, Logger* logger)
    : index_name(std::move(index_name)), logger(logger), index_key(index_key) {}

EncryptedIndex::~EncryptedIndex() {
  quantizer.reset();
  engine.reset();  // closes the engine's stores and never throws
  index_config.reset();
  index_name.clear();
  OPENSSL_cleanse(index_key.data(), index_key.size());
}

std::string EncryptedIndex::IndexName() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return index_name;
}

bool EncryptedIndex::IsTrained() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return is_trained;
}

std::unique_ptr<IndexConfig> EncryptedIndex::CopyIndexConfig() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return index_config ? index_config->Clone() : nullptr;
}

void EncryptedIndex::FailNotConnected() const {
  LogCriticalAndThrow(*logger, kNotConnected);
}

void EncryptedIndex::FailNotConnectedUpsert() const {
  LogAndThrow<std::logic_error>(*logger, kNotConnected);
}

void EncryptedIndex::FailDimension(uint64_t cols) const {
  const std::string message = "The dimension of the vectors provided (" + std::to_string(cols) +
                              ") doesn't match the index configuration (" +
                              std::to_string(index_config->dimension) + ").";
  LogAndThrow<std::invalid_argument>(*logger, message);
}

std::vector<uint8_t> EncryptedIndex::SerializeIndex() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!index_config) FailNotConnected();
  return tavrel::SerializeIndex(index_name, *index_config, *quantizer, is_trained);
}

void EncryptedIndex::FinishChangesOnLoad() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<uint64_t> keys;
  if (!engine->LoadTrainingMarker(keys)) return;
  // Only a writer waits for the lock. A lock that is not free at once is
  // most likely a training's that is still running; a lock whose holder
  // died expires, and the next writer finishes what it left.
  const std::chrono::milliseconds wait = writer_lock_wait;
  writer_lock_wait = std::chrono::milliseconds(0);
  IndexWriterLock writers;
  try {
    writers = LockWriters();
  } catch (const std::bad_alloc&) {
    writer_lock_wait = wait;
    throw;
  } catch (const std::exception& e) {
    writer_lock_wait = wait;
    logger->Info(std::string("Index opened while another process changes it: ") + e.what());
    return;
  }
  writer_lock_wait = wait;
  FinishInterruptedTraining();
}

void EncryptedIndex::DeleteIndex() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  logger->Info("Deleting Index");
  if (!engine) FailNotConnected();
  // A failure here leaves the object connected, to repeat the call. The
  // deletion marker is written first, so its message says whether the
  // deletion began, and how it is finished.
  {
    const auto writers = TakeWriterLock();  // released before its store goes
    // A handle of an index deleted and created again elsewhere never
    // deletes the new one; a deletion left unfinished may still be finished.
    engine->CheckIndexState(/*refuse_deleted=*/false);
    try {
      engine->DeleteIndex(true);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const DeletionUnfinished& e) {
      const std::string message = "Could not delete index " + index_name + ": " + e.what() +
                                  "; the deletion did not finish. This call made again finishes it, and so does, "
                                  "from any process, create_index() with the same name and key followed by "
                                  "delete_index() on the index it returns.";
      LogCriticalAndThrow(*logger, message);
    } catch (const std::exception& e) {
      const std::string message = "Could not delete index " + index_name + ": " + e.what() +
                                  "; the deletion did not begin, and the call made again deletes the index.";
      LogCriticalAndThrow(*logger, message);
    }
  }
  engine.reset();
  is_trained = false;
  index_name.clear();
  index_config.reset();
  OPENSSL_cleanse(index_key.data(), index_key.size());
  quantizer = std::make_unique<Quantizer>();
}

}  // namespace tavrel
