// Construction, accessors, serialization and deletion of an index.
#include "core/encrypted_index.h"

#include <openssl/crypto.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "core/serialized_index.h"
#include "engine/index_engine.h"

namespace tavrel {

EncryptedIndex::EncryptedIndex(std::string index_name, const std::array<uint8_t, 32>& index_key, Logger* logger)
    : index_name(std::move(index_name)), logger(logger), index_key(index_key) {}

EncryptedIndex::~EncryptedIndex() {
  quantizer.reset();
  engine.reset();  // the engine's destructor saves the counters and never throws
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
  logger->Critical(kNotConnected);
  throw std::runtime_error(kNotConnected);
}

void EncryptedIndex::FailNotConnectedUpsert() const {
  logger->Error(kNotConnected);
  throw std::logic_error(kNotConnected);
}

void EncryptedIndex::FailDimension(uint64_t cols) const {
  const std::string message = "The dimension of the vectors provided (" + std::to_string(cols) +
                              ") doesn't match the index configuration (" +
                              std::to_string(index_config->dimension) + ").";
  logger->Error(message);
  throw std::invalid_argument(message);
}

std::vector<uint8_t> EncryptedIndex::SerializeIndex() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!index_config) FailNotConnected();
  return tavrel::SerializeIndex(index_name, *index_config, *quantizer, is_trained);
}

void EncryptedIndex::DeleteIndex() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  logger->Info("Deleting Index");
  if (!engine) FailNotConnected();
  // A failure here leaves the object connected with everything it held.
  {
    const auto writers = LockWriters();  // released before its store goes
    engine->DeleteIndex(true);
  }
  engine.reset();
  is_trained = false;
  index_name.clear();
  index_config.reset();
  OPENSSL_cleanse(index_key.data(), index_key.size());
  quantizer = std::make_unique<Quantizer>();
}

}  // namespace tavrel
