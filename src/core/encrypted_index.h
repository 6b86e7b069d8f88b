// One open index: its name, key, configuration, trained codebooks and the
// storage engine that holds its items. Built only by Client (CreateIndex,
// LoadIndex, LoadSerializedIndex); connected until DeleteIndex.
//
// Thread safety: every public operation takes the index's own mutex, so one
// object may be shared by several threads; their calls run one at a time.
// The mutex is recursive because training re-inserts items through Upsert.
// No operation calls back into Python, so a caller may wait for the mutex
// without the interpreter lock.
//
// Failures: std::invalid_argument for bad arguments, std::runtime_error for
// state, store and cipher failures, std::logic_error for an upsert on an
// index that is not connected (see kNotConnected).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/index_config.h"
#include "core/item_record.h"
#include "core/logger.h"
#include "core/matrix.h"
#include "engine/records.h"
#include "search/codebook.h"

namespace tavrel {

class IndexEngine;

inline constexpr const char* kNotConnected =
    "Not connected to any index. Please call `CreateIndex()` or `LoadIndex()` before calling this function.";

class EncryptedIndex {
 public:
  // An unconnected index holding a copy of the key; the factories install
  // the configuration and the engine. `logger` must not be null.
  EncryptedIndex(std::string index_name, const std::array<uint8_t, 32>& index_key, Logger* logger);
  // Releases the quantizer, the engine (which saves its counters and closes
  // its stores), the configuration and the name, then wipes the key.
  ~EncryptedIndex();

  EncryptedIndex(const EncryptedIndex&) = delete;
  EncryptedIndex& operator=(const EncryptedIndex&) = delete;

  std::string IndexName() const;
  bool IsTrained() const;
  // A copy of the configuration; null once the index was deleted.
  std::unique_ptr<IndexConfig> CopyIndexConfig() const;

  // Adds items or replaces stored items of the same ids. Row i of `vectors`
  // belongs to ids[i]; `contents` and `metadata` are empty or one entry per
  // id. A repeated id keeps its first occurrence (with a warning). Any
  // failure while storing is thrown as std::runtime_error "Error ingesting: ...".
  void Upsert(const Matrix<float>& vectors, const std::vector<std::string>& ids,
              const std::vector<std::vector<uint8_t>>& contents, const std::vector<std::string>& metadata);
  // The same, taking over the caller's lists instead of copying them.
  void Upsert(const Matrix<float>& vectors, std::vector<std::string>&& ids,
              std::vector<std::vector<uint8_t>>&& contents, std::vector<std::string>&& metadata);

  // One record per id that has a stored item, in the order of `ids` (an id
  // given twice gives two records). `include` holds ItemField codes; an
  // empty list asks for every field.
  std::vector<ItemRecord> Get(const std::vector<std::string>& ids, const std::vector<int32_t>& include);

  // Removes the items' records and contents. Their list entries stay, so
  // later list fetches see placeholders in their place. Absent ids are no error.
  void Delete(const std::vector<std::string>& ids);

  // Removes everything the index stored and leaves the object unconnected:
  // no engine, no configuration, empty name, wiped key, untrained.
  void DeleteIndex();

  // The serialized description of the index (name, configuration, codebooks, trained flag).
  std::vector<uint8_t> SerializeIndex() const;

  // Log the not-connected error and throw it: at CRITICAL as
  // std::runtime_error, or, for upsert, at ERROR as std::logic_error.
  [[noreturn]] void FailNotConnected() const;
  [[noreturn]] void FailNotConnectedUpsert() const;

  // Members are set by the factories in client.cc and by training; outside
  // them, read only through the operations above.
  int32_t cpu_threads = 0;  // thread count handed to the engine; 0: runtime default
  bool use_gpu = false;
  std::string index_name;
  std::unique_ptr<IndexConfig> index_config;
  std::array<uint8_t, 32> index_key{};
  std::unique_ptr<Quantizer> quantizer = std::make_unique<Quantizer>();
  bool is_trained = false;
  std::unique_ptr<IndexEngine> engine;
  Logger* logger;

 private:
  template <typename Ids, typename Contents, typename Metadata>
  void UpsertImpl(const Matrix<float>& vectors, Ids&& ids, Contents&& contents, Metadata&& metadata);
  void CheckUpsertArguments(const Matrix<float>& vectors, const std::vector<std::string>& ids,
                            const std::vector<std::vector<uint8_t>>& contents,
                            const std::vector<std::string>& metadata) const;
  // Ingestion of a batch without repeated ids; `vectors` are its rows as floats.
  void IngestTrained(const Matrix<float>& vectors, ItemBatch& batch);
  void IngestUntrained(ItemBatch& batch);
  // List of each vector by the coarse codebook: one row per vector, one column.
  Matrix<int32_t> AssignLists(const Matrix<float>& vectors) const;

  mutable std::recursive_mutex mutex_;
};

}  // namespace tavrel
