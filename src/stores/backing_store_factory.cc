/*
 * Builds the keystore a location names, lists the indexes a location keeps, checks that locations
 * can share an index, and describes a location for logs. CreateBackingStore screens the location
 * against the enumeration first, then lets BuildStore construct the kind's store. Every
 * std::exception from construction is logged at CRITICAL and rethrown as one of two types, so
 * callers tell bad configuration from a failing store.
 */
#include "stores/backing_store_factory.h"

#include <stdexcept>

#include "core/logger.h"
#include "stores/connection_string.h"
#include "stores/memory/memory_keystore.h"
#include "stores/postgres/postgres_conninfo.h"
#include "stores/postgres/postgres_keystore.h"
#include "stores/postgres/postgres_tables.h"
#include "stores/redis/redis_keystore.h"
#include "stores/redis/redis_settings.h"
#include "stores/store_bounds.h"

namespace tavrel_encrypted_index::internal::backing_store {

using tavrel::DBConfig;
using tavrel::EngineLogger;
using tavrel::Location;

namespace {

constexpr const char* kInvalidLocation = "Invalid location for backing store";

// NONE passes CreateBackingStore's screen but lands on the default here, so it surfaces as
// std::runtime_error after the CRITICAL log.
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
  // The screen runs outside the try, so a value outside the enumeration stays
  // std::invalid_argument instead of being rewrapped as std::runtime_error below.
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
  const auto failed = [](const std::exception& e) {
    EngineLogger().Critical(std::string("Failed to create backing store: ") + e.what());
  };
  try {
    return BuildStore(config, index_name, index_hash, kind);
  } catch (const std::invalid_argument& e) {
    // A location set up wrongly stays bad input, told apart from a failing store.
    failed(e);
    throw std::invalid_argument(e.what());
  } catch (const std::exception& e) {
    failed(e);
    throw std::runtime_error(e.what());
  }
}

std::vector<std::string> ListIndexes(const DBConfig& index_location, const DBConfig& config_location) {
  // The index location's kind wins here: a PostgreSQL index lists from the config location
  // whatever kind that location has.
  if (index_location.location == Location::POSTGRES) return ListIndexesFromPostgres(config_location);
  switch (config_location.location) {
    case Location::MEMORY:
      return {};
    case Location::POSTGRES:
      return ListIndexesFromPostgres(config_location);
    case Location::REDIS:
      return ListIndexesFromRedis(config_location);
    default:
      throw std::invalid_argument("The config location names no store to list indexes from.");
  }
}

void CheckLocations(const DBConfig& config_location, const DBConfig& index_location,
                    const DBConfig& items_location) {
  RefuseSharedConfigTable(config_location, index_location, items_location);
}

std::string LocationText(const DBConfig& config) {
  // A missing connection string reads as "Memory" even when the location is REDIS or POSTGRES.
  if (!config.connection_string) return "Memory";
  if (config.location == Location::POSTGRES) return PostgresLocationText(*config.connection_string);
  if (config.location == Location::REDIS) return RedisLocationText(*config.connection_string);
  return RedactConnectionString(*config.connection_string);
}

}  // namespace tavrel_encrypted_index::internal::backing_store
