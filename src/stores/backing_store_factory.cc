#include "stores/backing_store_factory.h"

#include <stdexcept>

#include "core/logger.h"
#include "stores/memory/memory_keystore.h"
#include "stores/postgres/postgres_keystore.h"
#include "stores/redis/redis_keystore.h"
#include "stores/store_bounds.h"

namespace tavrel_encrypted_index::internal::backing_store {

using tavrel::DBConfig;
using tavrel::EngineLogger;
using tavrel::Location;

namespace {

constexpr const char* kInvalidLocation = "Invalid location for backing store";

std::unique_ptr<Keystore> BuildStore(const DBConfig& config, const std::string& index_name, uint64_t index_hash,
                                     int kind) {
  switch (config.location) {
    case Location::MEMORY:
      return std::make_unique<MemoryKeystore>(PartitionId(index_hash, kind));
    case Location::REDIS:
      return std::make_unique<RedisKeystore>(config, index_name, index_hash, kind, CurrentRedisLimits());
    case Location::POSTGRES:
      return std::make_unique<PostgresKeystore>(config, index_name, index_hash, kind);
    default:  // NONE: no store of its own, a failure of the caller rather than bad input
      throw std::runtime_error(kInvalidLocation);
  }
}

}  // namespace

std::unique_ptr<Keystore> CreateBackingStore(const DBConfig& config, const std::string& index_name,
                                             const uint64_t& index_hash, const int& kind) {
  switch (config.location) {
    case Location::MEMORY:
    case Location::REDIS:
    case Location::POSTGRES:
    case Location::NONE:
      break;
    default:
      EngineLogger().Critical(kInvalidLocation);
      throw std::invalid_argument(kInvalidLocation);
  }
  try {
    return BuildStore(config, index_name, index_hash, kind);
  } catch (const std::exception& e) {
    EngineLogger().Critical(std::string("Failed to create backing store: ") + e.what());
    // A location set up wrongly stays bad input, told apart from a failing store.
    if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr) throw std::invalid_argument(e.what());
    throw std::runtime_error(e.what());
  }
}

}  // namespace tavrel_encrypted_index::internal::backing_store
