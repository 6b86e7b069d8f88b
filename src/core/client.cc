#include "core/client.h"

#include <openssl/crypto.h>

#include <stdexcept>
#include <utility>

#include "base/utf8.h"
#include "core/serialized_index.h"
#include "engine/index_engine.h"
#include "engine/engine_types.h"
#include "stores/backing_store_factory.h"

namespace tavrel {

namespace {

constexpr int32_t kTreeDepth = 32;

// Engine parameters hold a copy of the index key; wipe it when they go.
struct KeyedEngineParams {
  IndexEngineParams params;
  ~KeyedEngineParams() { OPENSSL_cleanse(params.index_key.data(), params.index_key.size()); }
};

// A null logger means: the process-wide one, reset to ERROR on the console,
// undoing any earlier configuration.
Logger* ResolveLogger(Logger* logger) {
  if (logger != nullptr) return logger;
  Logger& instance = Logger::Instance();
  instance.Configure(LogLevel::ERROR, false, "");
  return &instance;
}

bool AllInMemory(const Client& client) {
  return client.index_location.location == Location::MEMORY &&
         client.config_location.location == Location::MEMORY &&
         client.items_location.location == Location::MEMORY &&
         client.data_location.location == Location::MEMORY;
}

bool AnyInMemory(const Client& client) {
  return client.index_location.location == Location::MEMORY ||
         client.config_location.location == Location::MEMORY ||
         client.items_location.location == Location::MEMORY ||
         client.data_location.location == Location::MEMORY;
}

// An all-zero key is what an unset key looks like; no index is built on it.
void CheckKey(const std::array<uint8_t, 32>& index_key) {
  bool key_is_zero = true;
  for (uint8_t byte : index_key) key_is_zero = key_is_zero && byte == 0;
  if (key_is_zero) throw std::invalid_argument("Index key cannot be an empty array.");
}

// The rules every index name meets, whether given by the caller or read
// from serialized bytes. Names come back to Python as str, so bytes that do
// not decode as UTF-8 are refused with the others.
void CheckIndexName(const std::string& index_name) {
  if (index_name.size() > 255) throw std::invalid_argument("Index name cannot be longer than 255 characters.");
  if (index_name.empty()) throw std::invalid_argument("Index name cannot be an empty string.");
  if (!IsUtf8(index_name)) throw std::invalid_argument("Index name must be valid UTF-8.");
}

void FillLocations(const Client& client, IndexEngineParams& params) {
  params.index_location = client.index_location;
  params.config_location = client.config_location;
  params.items_location = client.items_location;
  params.data_location = client.data_location.location == Location::NONE ? client.index_location
                                                                          : client.data_location;
  // A count of 0 or less leaves the runtime's default; a negative count
  // must never reach the OpenMP runtime.
  params.cpu_threads = client.cpu_threads > 0 ? client.cpu_threads : 0;
  params.gpu_accelerate = client.gpu_accelerate;
}

uint64_t PayloadSize(const IndexConfig& config) { return config.dimension * sizeof(float); }

// Best-effort removal of what a failed creation stored, so that the name is
// not left blocked. The engine exists only when no index of this name was
// stored before (a config store that keeps entries was asked, and an
// in-memory one keeps none), so every entry under the name is this call's
// own. A failure is logged, never thrown over the original one.
void RemovePartialIndex(IndexEngine& engine, Logger& logger) {
  try {
    engine.DeleteIndex(true);
  } catch (const std::exception& e) {
    logger.Error(std::string("Could not remove the entries of the index that failed to be created: ") + e.what());
  }
}

}  // namespace

Client::Client(DBConfig index_location, DBConfig config_location, DBConfig items_location,
               int32_t cpu_threads, bool gpu_accelerate)
    : index_location(std::move(index_location)),
      config_location(std::move(config_location)),
      items_location(std::move(items_location)),
      data_location(this->index_location),
      cpu_threads(cpu_threads),
      gpu_accelerate(gpu_accelerate) {}

std::unique_ptr<EncryptedIndex> Client::CreateIndex(const std::string& index_name,
                                                    const std::array<uint8_t, 32>& index_key,
                                                    const IndexConfig& index_config,
                                                    std::optional<uint64_t> max_cache_size, Logger* logger) {
  logger = ResolveLogger(logger);
  g_index_logger.store(logger);

  CheckIndexName(index_name);
  CheckKey(index_key);
  if (index_config.NLists() == 0) throw std::invalid_argument("n_lists cannot be 0.");
  if (index_config.dimension == 0) throw std::invalid_argument("Vector dimension cannot be 0.");
  CheckSizeBounds(index_config);
  if (static_cast<uint32_t>(index_config.metric) > 2) {
    throw std::invalid_argument("Index metric must be Cosine, Euclidean or SquaredEuclidean.");
  }
  backing_store::CheckLocations(config_location, index_location, items_location);

  KeyedEngineParams engine;
  IndexEngineParams& params = engine.params;
  params.index_name = index_name;
  params.index_key = index_key;
  FillLocations(*this, params);
  params.max_cache_size = max_cache_size;
  params.tree_depth = kTreeDepth;
  params.vocab_size = static_cast<int32_t>(index_config.NLists());
  params.payload_size = PayloadSize(index_config);

  std::unique_ptr<EncryptedIndex> index;
  try {
    index = std::make_unique<EncryptedIndex>(index_name, index_key, logger);
    logger->Info("EncryptedIndex created with new index configuration");
    index->index_config = index_config.Clone();
    index->cpu_threads = *params.cpu_threads;
    index->use_gpu = *params.gpu_accelerate;
    index->engine = std::make_unique<IndexEngine>(params, logger, store_factory);
    index->engine->StoreSerializedIndex(index->SerializeIndex());
  } catch (const std::exception& e) {
    if (index && index->engine) RemovePartialIndex(*index->engine, *logger);
    index.reset();
    throw std::runtime_error(std::string("Failed to create index: ") + e.what());
  }
  return index;
}

std::unique_ptr<EncryptedIndex> Client::LoadIndex(const std::string& index_name,
                                                  const std::array<uint8_t, 32>& index_key,
                                                  std::optional<uint64_t> max_cache_size, Logger* logger) {
  logger = ResolveLogger(logger);
  g_index_logger.store(logger);
  if (AnyInMemory(*this)) {
    throw std::invalid_argument("Memory location is not supported for loading an existing index.");
  }
  if (index_name.empty()) throw std::invalid_argument("Index name cannot be an empty string.");
  backing_store::CheckLocations(config_location, index_location, items_location);

  KeyedEngineParams engine;
  IndexEngineParams& params = engine.params;
  params.index_name = index_name;
  params.index_key = index_key;
  FillLocations(*this, params);
  params.max_cache_size = max_cache_size;  // as given: no narrowing turns a large capacity into "no cache"

  auto index = std::make_unique<EncryptedIndex>(index_name, index_key, logger);
  index->engine = IndexEngine::LoadExisting(params, logger, store_factory);
  const std::vector<uint8_t> bytes = index->engine->LoadEncryptedConfig(index->engine->index_name() + ".ixb");
  SerializedIndexContents stored = DeserializeIndex(bytes);
  // A trained index held items, so its INDEX location must hold entries.
  index->engine->CheckStoredHere(params, stored.is_trained);
  index->index_name = std::move(stored.index_name);
  index->index_config = std::move(stored.config);
  *index->quantizer = std::move(stored.quantizer);
  index->is_trained = stored.is_trained;
  index->FinishChangesOnLoad();
  return index;
}

std::unique_ptr<EncryptedIndex> Client::LoadSerializedIndex(const std::vector<uint8_t>& serialized_index,
                                                            const std::array<uint8_t, 32>& index_key,
                                                            Logger* logger) {
  // Indexes built from bytes always log through the process-wide logger.
  Logger* instance = &Logger::Instance();
  if (logger == nullptr) ResolveLogger(nullptr);
  g_index_logger.store(instance);

  // Read the buffer first: its refusals come before the location test.
  SerializedIndexContents stored = DeserializeIndex(serialized_index);
  if (!AllInMemory(*this)) {
    throw std::invalid_argument("All locations must be of type Memory for TrainAndSerialize.");
  }
  CheckKey(index_key);

  KeyedEngineParams engine;
  IndexEngineParams& params = engine.params;
  params.index_name = stored.index_name;
  params.index_key = index_key;
  FillLocations(*this, params);
  params.max_cache_size = 0;
  params.tree_depth = kTreeDepth;
  params.vocab_size = static_cast<int32_t>(stored.config->NLists());
  params.payload_size = PayloadSize(*stored.config);

  std::unique_ptr<EncryptedIndex> index;
  try {
    index = std::make_unique<EncryptedIndex>(stored.index_name, index_key, instance);
    *index->quantizer = std::move(stored.quantizer);
    index->is_trained = stored.is_trained;
    auto refuse = [instance](const char* message) {
      LogAndThrow<std::invalid_argument>(*instance, message);
    };
    try {
      CheckIndexName(index->index_name);
    } catch (const std::invalid_argument& e) {
      refuse(e.what());
    }
    if (stored.config->NLists() == 0) refuse("n_lists cannot be 0.");
    if (stored.config->dimension == 0) refuse("Vector dimension cannot be 0.");
    index->index_config = stored.config->Clone();
    index->cpu_threads = *params.cpu_threads;
    index->use_gpu = *params.gpu_accelerate;
    index->engine = std::make_unique<IndexEngine>(params, instance, store_factory);
    index->engine->StoreSerializedIndex(index->SerializeIndex());
  } catch (const std::exception& e) {
    index.reset();  // in-memory stores: nothing outlives the engine
    throw std::runtime_error(std::string("Failed to create index from serialized config: ") + e.what());
  }
  return index;
}

std::vector<std::string> Client::ListIndexes() const {
  return backing_store::ListIndexes(index_location, config_location);
}

}  // namespace tavrel
