// The object a program creates first: the backing-store locations of its
// indexes and the thread and GPU settings, and the factory of EncryptedIndex
// objects. It opens nothing by itself and keeps no reference to the indexes
// it returns, which may outlive it.
//
// Failures: std::invalid_argument for refused arguments (never logged),
// std::runtime_error for everything that fails once an index is being built.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db_config.h"
#include "core/encrypted_index.h"
#include "core/index_config.h"
#include "core/logger.h"
#include "stores/backing_store_factory.h"

namespace tavrel {

class Client {
 public:
  Client(DBConfig index_location, DBConfig config_location, DBConfig items_location,
         int32_t cpu_threads, bool gpu_accelerate);

  // Creates a new, untrained index in the stores. A null logger resets the
  // process-wide logger to ERROR on the console and uses it. Validation
  // failures are std::invalid_argument (a PostgreSQL config location whose
  // table is also the index or items location's among them, refused before
  // anything is created); anything after them is
  // std::runtime_error "Failed to create index: " + cause, and whatever this
  // call stored for the index is removed again. What a deletion of the same
  // name and key left unfinished is removed first; entries of a live index
  // are never removed (see IndexEngine's constructor).
  std::unique_ptr<EncryptedIndex> CreateIndex(const std::string& index_name,
                                              const std::array<uint8_t, 32>& index_key,
                                              const IndexConfig& index_config,
                                              std::optional<uint64_t> max_cache_size, Logger* logger);

  // Opens an index kept in Redis or PostgreSQL stores. Every location must
  // be one of those: std::invalid_argument "Memory location is not supported
  // for loading an existing index." otherwise. A PostgreSQL config location
  // sharing its table with the index or items location is refused first.
  // An index whose deletion did not finish, and an index or items location
  // that does not hold the index, are refused with std::runtime_error
  // naming the location (IndexEngine::CheckStoredHere); nothing is written
  // and no table is created.
  std::unique_ptr<EncryptedIndex> LoadIndex(const std::string& index_name, const std::array<uint8_t, 32>& index_key,
                                            std::optional<uint64_t> max_cache_size, Logger* logger);

  // Builds an index on fresh in-memory stores from a serialized index; all
  // four locations must be in memory. Buffer and location failures are
  // std::invalid_argument; later ones std::runtime_error
  // "Failed to create index from serialized config: " + cause.
  std::unique_ptr<EncryptedIndex> LoadSerializedIndex(const std::vector<uint8_t>& serialized_index,
                                                      const std::array<uint8_t, 32>& index_key, Logger* logger);

  // Names of the indexes kept in the config location: from its PostgreSQL
  // table when the index location is PostgreSQL (none before that table
  // exists), else from the config location's store. An in-memory config
  // store keeps no entries, so its listing is empty.
  std::vector<std::string> ListIndexes() const;

  int32_t GetCpuThreads() const { return cpu_threads; }
  bool IsGpuEnabled() const { return gpu_accelerate; }

  DBConfig index_location;
  DBConfig config_location;
  DBConfig items_location;
  DBConfig data_location;  // the DATA store lives with the INDEX store
  int32_t cpu_threads;     // as given; 0 or less: the OpenMP runtime's default
  bool gpu_accelerate;
  // How the engines of this client's indexes build their stores; tests put
  // instrumented stores in place of the real ones.
  backing_store::StoreFactory store_factory = backing_store::CreateBackingStore;
};

}  // namespace tavrel
