#include "engine/index_engine.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/thread_count.h"
#include "core/index_config.h"
#include "engine/codec.h"
#include "engine/crypto.h"
#include "engine/engine_config.h"
#include "engine/entry_order.h"
#include "engine/merge.h"
#include "engine/write_failure.h"
#include "stores/connection_string.h"
#include "stores/postgres_conninfo.h"

namespace tavrel {

namespace {

using backing_store::BackingStoreKind;

constexpr const char* kCudaRequired =
    "CUDA support is required, but the library was built without CUDA. Please build and run the program with CUDA "
    "support (e.g., ./build.sh -cuda).";
constexpr const char* kNoRound = "The number of round should be at least 1.";
constexpr uint64_t kMaxCounter = std::numeric_limits<uint32_t>::max();

std::string Num(uint64_t v) { return std::to_string(v); }

// Logs `text` at ERROR and throws it as E.
template <typename E>
[[noreturn]] void Refuse(Logger& log, const std::string& text) {
  log.Error(text);
  throw E(text);
}

// Logs the detailed line at ERROR and throws the short text as E.
template <typename E>
[[noreturn]] void Refuse(Logger& log, const std::string& text, const std::string& detail) {
  log.Error(detail);
  throw E(text);
}

// Where the INDEX store lives, for the first log line; never credentials.
std::string LocationText(const DBConfig& config) {
  if (!config.connection_string) return "Memory";
  if (config.location == Location::POSTGRES) return backing_store::PostgresLocationText(*config.connection_string);
  return backing_store::RedactConnectionString(*config.connection_string);
}

void Hmac(SecretKey& out, const SecretKey& key, const std::string& message) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
  ComputeHmac(out.data(), key.data(), bytes, bytes + message.size());
}

std::unique_ptr<backing_store::Keystore> Build(const backing_store::StoreFactory& make_store, const DBConfig& config,
                                               const std::string& name, uint64_t hash, BackingStoreKind kind) {
  auto store = make_store(config, name, hash, static_cast<int>(kind));
  if (!store) throw std::runtime_error("The backing-store factory returned no store");
  return store;
}

// Sizes read back from a ".ixp" entry must be ones this engine can have written.
bool Plausible(const EngineParams& p) {
  return p.tree_depth >= 0 && p.tree_depth <= INT32_MAX && p.vocab_size >= 0 &&
         static_cast<uint64_t>(p.vocab_size) <= kMaxCounter + 1 && p.payload_size >= 0 &&
         static_cast<uint64_t>(p.payload_size) <= kMaxCipherInput && p.item_id_size >= 0;
}

// Refuses, at ERROR, sizes above those any index may have, so that nothing
// is sized by them.
void CheckSizes(Logger& log, int64_t vocab_size, int64_t payload_size) {
  try {
    CheckSizeBounds(static_cast<uint64_t>(vocab_size), (static_cast<uint64_t>(payload_size) + 3) / sizeof(float));
  } catch (const std::invalid_argument& e) {
    Refuse<std::invalid_argument>(log, e.what());
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle

IndexEngine::IndexEngine(const IndexEngineParams& params, Logger* logger, FromParams)
    : cpu_threads_(params.cpu_threads.value_or(1)),
      gpu_accelerated_(params.gpu_accelerate.value_or(false)),
      cache_(params.max_cache_size.value_or(0)),
      index_name_(params.index_name),
      logger_(logger != nullptr ? logger : &Logger::Instance()) {
  std::memcpy(index_key_.data(), params.index_key.data(), kKeySize);
  g_engine_logger.store(logger_, std::memory_order_release);
}

IndexEngine::IndexEngine(const IndexEngineParams& params, Logger* logger)
    : IndexEngine(params, logger, backing_store::CreateBackingStore) {}

IndexEngine::IndexEngine(const IndexEngineParams& params, Logger* logger, const StoreFactory& make_store)
    : IndexEngine(params, logger, FromParams{}) {
  tree_depth_ = params.tree_depth;
  vocab_size_ = params.vocab_size;
  payload_size_ = static_cast<int64_t>(params.payload_size);
  logger_->Info("Creating new index with db: " + LocationText(params.index_location));
  if (vocab_size_ < 0) Refuse<std::invalid_argument>(*logger_, "The number of lists cannot be negative");
  if (payload_size_ < 0) Refuse<std::invalid_argument>(*logger_, "The payload size cannot be negative");
  CheckSizes(*logger_, vocab_size_, payload_size_);
  Connect(params, make_store);
  // A CONFIG store that keeps entries is always asked, whatever the INDEX
  // location, so a stored index is never silently overwritten.
  const std::string params_entry = index_name_ + kParamsSuffix;
  if (params.config_location.location != Location::MEMORY && config_store_->ConfigItemExists(params_entry)) {
    Refuse<std::runtime_error>(*logger_, "Index name " + index_name_ + " already exists");
  }
  index_store_->CheckFreeForNewIndex();
  // A counter map under this name and key without its config entries is
  // what an interrupted deletion left (the config entries go first, the
  // INDEX store last): it is finished now, so that nothing of the deleted
  // index comes back in the new one.
  if (params.config_location.location != Location::MEMORY && !index_store_->GetItem(kCounterMapKey).empty()) {
    logger_->Warning("Index " + index_name_ + " was not completely deleted before; its remains are removed first");
    DeleteStores(true);
  }
  logger_->Info("Backing stores successfully created");
  counters_.assign(static_cast<size_t>(vocab_size_), 0);
  PushEncryptedConfig(params_entry, SerializeParams());
  DeriveSubkeys();
  logger_->Info("Index successfully created");
}

std::unique_ptr<IndexEngine> IndexEngine::LoadExisting(const IndexEngineParams& params, Logger* logger) {
  return LoadExisting(params, logger, backing_store::CreateBackingStore);
}

std::unique_ptr<IndexEngine> IndexEngine::LoadExisting(const IndexEngineParams& params, Logger* logger,
                                                       const StoreFactory& make_store) {
  std::unique_ptr<IndexEngine> engine(new IndexEngine(params, logger, FromParams{}));
  Logger& log = *engine->logger_;
  log.Info("Loading existing index with db: " + LocationText(params.index_location));
  // Opening reads what is stored: a name that does not exist leaves no table behind.
  const StoreFactory open_existing = [&make_store](const DBConfig& config, const std::string& name,
                                                   const uint64_t& hash, const int& kind) {
    DBConfig existing = config;
    existing.create_missing_table = false;
    return make_store(existing, name, hash, kind);
  };
  engine->Connect(params, open_existing);
  log.Info("Backing store successfully created");

  const std::vector<uint8_t> bytes = engine->LoadEncryptedConfig(engine->index_name_ + kParamsSuffix);
  if (bytes.empty()) Refuse<std::invalid_argument>(log, "Could not deserialize index config: buffer is empty");
  EngineParams stored;
  if (!ParseEngineParams(bytes, &stored) || !Plausible(stored)) {
    Refuse<std::runtime_error>(log, "Could not deserialize index config: buffer is invalid");
  }
  CheckSizes(log, stored.vocab_size, stored.payload_size);
  engine->tree_depth_ = stored.tree_depth;
  engine->vocab_size_ = stored.vocab_size;
  engine->payload_size_ = stored.payload_size;
  engine->item_id_size_ = stored.item_id_size;
  engine->extra_params_ = std::move(stored.extra_params);

  engine->index_store_->SetItemSize(static_cast<uint64_t>(engine->item_id_size_));
  engine->LoadCounterMap();
  engine->DeriveSubkeys();
  log.Info("Index successfully loaded");
  return engine;
}

// The keys and the seed table wipe themselves; nothing is written here.
IndexEngine::~IndexEngine() = default;

void IndexEngine::Connect(const IndexEngineParams& params, const StoreFactory& make_store) {
  // A zero or negative count leaves the OpenMP runtime's default team size.
  ApplyTeamSize(cpu_threads_);
  Hmac(name_key_, index_key_, index_name_);
  const uint64_t index_hash = DecodeBigEndian64(name_key_.data());

  logger_->Info("Creating backing stores");
  const DBConfig& data_location =
      params.data_location.location == Location::NONE ? params.index_location : params.data_location;
  index_store_ = Build(make_store, params.index_location, index_name_, index_hash, BackingStoreKind::INDEX);
  data_store_ = Build(make_store, data_location, index_name_, index_hash, BackingStoreKind::DATA);
  config_store_ = Build(make_store, params.config_location, index_name_, index_hash, BackingStoreKind::CONFIG);
  items_store_ = Build(make_store, params.items_location, index_name_, index_hash, BackingStoreKind::ITEMS);
}

void IndexEngine::DeriveSubkeys() {
  Hmac(data_subkey_, index_key_, index_name_ + ".data");
  Hmac(content_subkey_, index_key_, index_name_ + ".content");
  Hmac(centroid_metadata_subkey_, index_key_, index_name_ + ".centroid_metadata");
}

SeedSelection IndexEngine::SelectSeeds(const std::vector<uint32_t>& list_ids) {
  return seeds_.Select(list_ids, static_cast<uint64_t>(vocab_size_), index_key_.data(), name_key_.data());
}

void IndexEngine::DeleteIndex(bool delete_all) {
  logger_->Info("Deleting index " + index_name_);
  if (delete_all) {
    // The CONFIG entries go first: from then on the index is neither listed
    // nor loadable, whatever fails later, and this call made again finishes
    // the deletion.
    config_store_->DeleteIndex();
    if (config_store_->GetItemCount() != 0) {
      Refuse<std::runtime_error>(*logger_, "Some items in the config backing store weren't deleted");
    }
    try {
      DeleteStores(true);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      throw DeletionUnfinished(e.what());
    }
    return;
  }
  DeleteStores(false);
}

void IndexEngine::DeleteStores(bool delete_all) {
  // Records first, so that no item is read by id once its deletion began;
  // the INDEX store (with the counter map) last, so that its counter map
  // tells an unfinished deletion.
  data_store_->DeleteIndex();
  if (data_store_->GetItemCount() != 0) {
    Refuse<std::runtime_error>(*logger_, "Some items in the data backing store weren't deleted");
  }
  if (delete_all) {
    items_store_->DeleteIndex();
    if (items_store_->GetItemCount() != 0) {
      Refuse<std::runtime_error>(*logger_, "Some items in the items backing store weren't deleted");
    }
  }
  index_store_->DeleteIndex();
  if (index_store_->GetItemCount() != 0) {
    Refuse<std::runtime_error>(*logger_, "Some items in the index backing store weren't deleted");
  }
  if (!delete_all) {
    ResetLists();
    return;
  }
  // Nothing of the index is left to describe: no ".ixp" entry is written again.
  counters_.assign(static_cast<size_t>(vocab_size_), 0);
  item_id_size_ = 8;
  cache_.Clear();
}

void IndexEngine::ClearLists(uint64_t entries_to_come) {
  logger_->Info("Deleting index " + index_name_);
  index_store_->DeleteIndex();
  if (index_store_->GetItemCount() != 0) {
    Refuse<std::runtime_error>(*logger_, "Some items in the index backing store weren't deleted");
  }
  if (entries_to_come != 0) index_store_->ReserveEntries(entries_to_come);
  ResetLists();
}

void IndexEngine::ResetLists() {
  counters_.assign(static_cast<size_t>(vocab_size_), 0);
  item_id_size_ = 8;
  cache_.Clear();
  PushEncryptedConfig(index_name_ + kParamsSuffix, SerializeParams());
}

// ---------------------------------------------------------------------------
// Config entries and the counter map

std::vector<uint8_t> IndexEngine::SerializeParams() const {
  return SerializeEngineParams({tree_depth_, vocab_size_, payload_size_, item_id_size_, extra_params_});
}

void IndexEngine::PushEncryptedConfig(const std::string& entry_name, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) throw std::invalid_argument("Data size must be a multiple of the number of columns");
  const Matrix<uint8_t> row(std::vector<uint8_t>(bytes), bytes.size());
  config_store_->PushConfigItem(entry_name, EncryptRows(row, index_key_.data()).data);
}

std::vector<uint8_t> IndexEngine::LoadEncryptedConfig(const std::string& entry_name) {
  std::vector<uint8_t> blob = config_store_->LoadConfigItem(entry_name);
  if (blob.empty()) throw std::invalid_argument("Data size must be a multiple of the number of columns");
  const uint64_t cols = blob.size();
  return DecryptRows(Matrix<uint8_t>(std::move(blob), cols), index_key_.data()).data;
}

void IndexEngine::StoreSerializedIndex(const std::vector<uint8_t>& bytes) {
  PushEncryptedConfig(index_name_ + kSerializedIndexSuffix, bytes);
}

void IndexEngine::SaveCounterMap() {
  if (counters_.empty()) throw std::invalid_argument("Data size must be a multiple of the number of columns");
  const Matrix<uint8_t> plain(EncodeCounterMap(counters_), counters_.size() * sizeof(uint32_t));
  index_store_->PushItem(kCounterMapKey, EncryptRows(plain, index_key_.data()).data);
}

void IndexEngine::LoadCounterMap() {
  std::vector<uint8_t> value = index_store_->GetItem(kCounterMapKey);
  const size_t lists = static_cast<size_t>(vocab_size_);
  if (value.empty()) {
    logger_->Warning("No map data found in the backing store. Creating a new map.");
    counters_.assign(lists, 0);
    return;
  }
  const uint64_t cols = value.size();
  const Matrix<uint8_t> plain = DecryptRows(Matrix<uint8_t>(std::move(value), cols), index_key_.data());
  std::vector<uint32_t> loaded;
  if (!DecodeCounterMap(plain.data, &loaded)) {
    Refuse<std::runtime_error>(*logger_, "The stored counter map is damaged: its length is not a multiple of 4 bytes");
  }
  if (loaded.size() != lists) {
    logger_->Warning("The stored counter map holds " + Num(loaded.size()) + " lists but the index has " +
                     Num(lists) + "; it is resized to " + Num(lists) + " lists");
    loaded.resize(lists, 0);
  }
  counters_ = std::move(loaded);
}

void IndexEngine::CheckCpuOnly(bool gpu_requested) const {
  if (gpu_requested || gpu_accelerated_) throw std::runtime_error(kCudaRequired);
}

// ---------------------------------------------------------------------------
// The training marker: a version byte, then the data keys (8 bytes each,
// little-endian), encrypted under the index key.

namespace {
constexpr uint8_t kTrainingMarkerVersion = 1;
}  // namespace

void IndexEngine::StoreTrainingMarker(const std::vector<uint64_t>& list0_keys) {
  std::vector<uint8_t> plain(1 + list0_keys.size() * 8);
  plain[0] = kTrainingMarkerVersion;
  for (size_t i = 0; i < list0_keys.size(); ++i) EncodeFixed64(plain.data() + 1 + i * 8, list0_keys[i]);
  const uint64_t cols = plain.size();
  const Matrix<uint8_t> row(std::move(plain), cols);
  data_store_->PushItem(kTrainingMarkerKey, EncryptRows(row, index_key_.data()).data);
}

bool IndexEngine::LoadTrainingMarker(std::vector<uint64_t>& list0_keys) {
  list0_keys.clear();
  std::vector<uint8_t> value = data_store_->GetItem(kTrainingMarkerKey);
  if (value.empty()) return false;
  const uint64_t cols = value.size();
  const Matrix<uint8_t> plain = DecryptRows(Matrix<uint8_t>(std::move(value), cols), index_key_.data());
  if (plain.data.empty() || plain.data[0] != kTrainingMarkerVersion || (plain.data.size() - 1) % 8 != 0) {
    Refuse<std::runtime_error>(*logger_, "The stored training marker of index " + index_name_ + " is damaged");
  }
  const size_t n = (plain.data.size() - 1) / 8;
  list0_keys.resize(n);
  for (size_t i = 0; i < n; ++i) list0_keys[i] = DecodeFixed64(plain.data.data() + 1 + i * 8);
  return true;
}

void IndexEngine::DropTrainingMarker() { data_store_->DeleteItem(kTrainingMarkerKey); }

// ---------------------------------------------------------------------------
// Adding items

void IndexEngine::AddItems(const ItemBatch& batch) {
  const size_t n = batch.item_ids.size();
  logger_->Info("Adding " + Num(n) + " Items");
  if (gpu_accelerated_) throw std::runtime_error(kCudaRequired);
  StoreWithCounters(batch, [&](const std::vector<uint32_t>& counter_values, const SeedSelection& seeds,
                               WriteProgress& progress) {
    const std::vector<uint64_t> data_keys = DeriveItemKeys(batch.item_ids, data_subkey_.data());
    const std::vector<uint64_t> content_keys = DeriveItemKeys(batch.item_ids, content_subkey_.data());
    const std::vector<size_t> replaced = FindEarlierVersions(batch, data_keys);
    std::vector<uint64_t> labels;
    std::vector<uint64_t> masked_keys;
    DeriveLabels(seeds, counter_values, data_keys, labels, masked_keys);
    // New versions are written under the same keys and replace the earlier
    // ones, so a failure part-way leaves each item's earlier or new version,
    // never neither. Only earlier contents that nothing replaces are removed,
    // once the new records are stored.
    progress.began = true;
    if (!batch.contents.empty()) {
      items_store_->BatchPushVariable(content_keys, BatchEncrypt(batch.contents, content_subkey_.data()));
    }
    StoreItemBatches(data_keys, batch, labels, masked_keys, progress);
    if (batch.contents.empty() && !replaced.empty()) {
      std::vector<uint64_t> stale_contents;
      stale_contents.reserve(replaced.size());
      for (size_t k : replaced) stale_contents.push_back(content_keys[k]);
      items_store_->BatchDeleteItems(stale_contents);
    }
  });
}

void IndexEngine::StoreMoved(const ItemBatch& batch, const std::vector<uint64_t>& data_keys) {
  const size_t n = batch.item_ids.size();
  logger_->Info("Adding " + Num(n) + " Items");
  if (gpu_accelerated_) throw std::runtime_error(kCudaRequired);
  if (data_keys.size() != n || !batch.contents.empty()) {
    Refuse<std::invalid_argument>(*logger_, "Moved items need one data key each and no contents.");
  }
  StoreWithCounters(batch, [&](const std::vector<uint32_t>& counter_values, const SeedSelection& seeds,
                               WriteProgress& progress) {
    std::vector<uint64_t> labels;
    std::vector<uint64_t> masked_keys;
    DeriveLabels(seeds, counter_values, data_keys, labels, masked_keys);
    StoreItemBatches(data_keys, batch, labels, masked_keys, progress);
  });
}

void IndexEngine::StoreWithCounters(const ItemBatch& batch, const StoreStep& store) {
  LoadCounterMap();
  CheckBatch(batch);
  const SeedSelection seeds = SelectSeeds(batch.input_tokens);

  const size_t n = batch.item_ids.size();
  std::vector<uint32_t> counter_values(n);
  for (size_t k = 0; k < n; ++k) counter_values[k] = counters_[batch.input_tokens[k]]++;
  // The advanced counters are stored before any entry that takes one of
  // their values: an entry beyond the stored counters would be readable
  // through its record yet never fetched, and its counter value handed out
  // again. A failure here has stored nothing of the batch.
  SaveCounterMap();
  WriteProgress progress;
  try {
    store(counter_values, seeds, progress);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    if (!progress.began) throw;
    throw PartlyStored(e.what(), progress.stored, n);
  }
  KeepCacheInStep(batch, counter_values);
}

void IndexEngine::DeriveLabels(const SeedSelection& seeds, const std::vector<uint32_t>& counter_values,
                               const std::vector<uint64_t>& data_keys, std::vector<uint64_t>& labels,
                               std::vector<uint64_t>& masked_keys) const {
  DeriveItemLabels(seeds.seeds, static_cast<int32_t>(tree_depth_), seeds.positions, counter_values, data_keys,
                   labels, masked_keys);
}

void IndexEngine::CheckBatch(const ItemBatch& batch) const {
  Logger& log = *logger_;
  const uint64_t n = batch.item_ids.size();
  if (batch.input_tokens.size() != n) {
    Refuse<std::invalid_argument>(log, "The number of centroid Ids does not match the number item Ids.",
                                  "The number of centroid Ids does not match the number item Ids.\nCentroid Ids: " +
                                      Num(batch.input_tokens.size()) + "\nItem Ids: " + Num(n));
  }
  if (tree_depth_ < 1) Refuse<std::invalid_argument>(log, kNoRound);
  if (!batch.contents.empty() && batch.contents.size() != n) {
    Refuse<std::invalid_argument>(log, "The number of contents does not match the number of item IDs.");
  }
  if (!batch.metadata.empty() && batch.metadata.size() != n) {
    Refuse<std::invalid_argument>(log, "The number of metadata texts does not match the number of item IDs.");
  }

  const Matrix<uint8_t>& payloads = batch.payloads;
  if (payloads.data.size() != payloads.rows * payloads.cols) {
    Refuse<std::invalid_argument>(log, "The payload matrix does not hold rows x cols bytes.");
  }
  const uint64_t payload_size = static_cast<uint64_t>(payload_size_);
  if (payload_size != 0 && payloads.rows != n) {
    Refuse<std::invalid_argument>(log, "Mismatch between size of payload tokens and item IDs",
                                  "Mismatch between size of payload tokens (" + Num(payloads.rows) +
                                      ") and item IDs (" + Num(n) + ")");
  }
  const bool no_payload = payloads.rows * payloads.cols == 0;
  if (no_payload) log.Warning("No token payload provided, using empty payload");
  const uint64_t source_rows = no_payload ? n : payloads.rows;
  const uint64_t width = no_payload ? 0 : payloads.cols;
  // Rows and width are checked per storage batch, so an empty batch has none to check.
  if (n != 0 && source_rows < n) {  // the first storage batch that would run out of rows
    const uint64_t start = source_rows / kStorageBatchSize * kStorageBatchSize;
    const uint64_t count = std::min<uint64_t>(start + kStorageBatchSize, n) - start;
    Refuse<std::invalid_argument>(
        log, "Mismatched sizes for inputs or invalid row range",
        "Mismatched sizes for inputs or invalid row range.\nnum_rows: " + Num(count) + "\nitem_ids.size(): " +
            Num(count) + "\nmetadata.size(): " + Num(count) + "\ninput_tokens.size(): " + Num(count) +
            "\nstart_row: " + Num(start) + "\npayloads.rows(): " + Num(payloads.rows));
  }
  if (n != 0 && width != payload_size) {
    Refuse<std::invalid_argument>(log, "Payload column size does not match expected payload size",
                                  "Payload column size does not match expected payload size.\nPayload columns: " +
                                      Num(width) + "\nExpected payload size: " + Num(payload_size));
  }

  // Only a list within n entries of the limit can overflow; those are
  // counted exactly (nothing here is sized by the list count).
  std::unordered_map<uint32_t, uint64_t> near_full;
  for (uint64_t k = 0; k < n; ++k) {
    const uint32_t list = batch.input_tokens[k];
    if (list >= counters_.size()) {
      Refuse<std::invalid_argument>(log, "List id " + Num(list) + " of item " + Num(k) +
                                             " is not below the number of lists (" + Num(counters_.size()) + ")");
    }
    if (counters_[list] + n > kMaxCounter) ++near_full[list];
    const uint64_t metadata_size = batch.metadata.empty() ? 0 : batch.metadata[k].size();
    if (!DataRecordFits(batch.item_ids[k].size(), width, metadata_size)) {
      Refuse<std::length_error>(log, "Item " + Num(k) +
                                         " is too large to store: an id or a metadata text takes at most "
                                         "4294967295 bytes and a whole record at most 2147483647 bytes");
    }
    if (!batch.contents.empty() && batch.contents[k].size() > kMaxCipherInput) {
      Refuse<std::length_error>(log, "The contents of item " + Num(k) + " exceed 2147483647 bytes");
    }
  }
  if (near_full.empty()) return;
  for (uint32_t list : batch.input_tokens) {
    const auto found = near_full.find(list);
    if (found != near_full.end() && counters_[list] + found->second > kMaxCounter) {
      Refuse<std::length_error>(log, "List " + Num(list) + " cannot take " + Num(found->second) +
                                         " more items: a list holds at most 4294967295 entries");
    }
  }
}

std::vector<size_t> IndexEngine::FindEarlierVersions(const ItemBatch& batch, const std::vector<uint64_t>& data_keys) {
  std::vector<size_t> replaced;
  if (data_keys.empty()) return replaced;
  // Only whether a record exists matters: the values are only looked at.
  std::vector<uint8_t> buffer;
  std::vector<ByteView> existing;
  data_store_->BatchViewVariable(data_keys, buffer, existing);
  if (existing.size() != data_keys.size()) {
    throw std::runtime_error("The data backing store returned " + Num(existing.size()) + " values for " +
                             Num(data_keys.size()) + " keys");
  }
  for (size_t k = 0; k < data_keys.size(); ++k) {
    if (existing[k].size != 0) replaced.push_back(k);
  }
  if (cache_.enabled() && !replaced.empty()) {
    // No cached list may serve an earlier version once it is replaced.
    std::unordered_set<std::string_view> ids;
    for (size_t k : replaced) ids.insert(batch.item_ids[k]);
    cache_.EvictListsHolding(ids);
  }
  return replaced;
}

void IndexEngine::StoreItemBatches(const std::vector<uint64_t>& data_keys, const ItemBatch& batch,
                                   const std::vector<uint64_t>& labels, const std::vector<uint64_t>& masked_keys,
                                   WriteProgress& progress) {
  const size_t n = data_keys.size();
  if (n == 0) return;
  const Matrix<uint8_t>& payloads = batch.payloads;
  const uint64_t width = payloads.rows * payloads.cols == 0 ? 0 : payloads.cols;
  const bool has_metadata = !batch.metadata.empty();

  // Each record is built by the worker that encrypts it, in its own buffer.
  const auto encrypt = [&](size_t start, std::vector<std::vector<uint8_t>>& into,
                           const std::function<void()>& beside) {
    const size_t end = std::min(start + kStorageBatchSize, n);
    uint64_t bytes = 0;
    for (size_t k = start; k < end; ++k) {
      bytes += DataRecordSize(batch.item_ids[k].size(), width, has_metadata ? batch.metadata[k].size() : 0);
    }
    EncryptEachInto(into, end - start, bytes, data_subkey_.data(), [&](uint64_t j, std::vector<uint8_t>& record) {
      const size_t k = start + j;
      const std::string_view metadata = has_metadata ? std::string_view(batch.metadata[k]) : std::string_view();
      const uint64_t size = DataRecordSize(batch.item_ids[k].size(), width, metadata.size());
      if (record.capacity() < size) {  // a grown buffer leaves no record behind
        OPENSSL_cleanse(record.data(), record.capacity());
        std::vector<uint8_t>().swap(record);
        record.reserve(size);
      }
      PutDataRecord(&record, batch.item_ids[k], batch.input_tokens[k],
                    width == 0 ? ByteView() : ByteView(payloads.Row(k), width), metadata);
    }, beside);
  };
  // Buffers sized for one storage batch, reused by every batch.
  const size_t capacity = std::min(n, kStorageBatchSize);
  std::vector<uint64_t> label_slice;
  std::vector<uint64_t> key_slice;
  label_slice.reserve(capacity);
  key_slice.reserve(capacity);
  std::vector<std::vector<uint8_t>> entries(capacity, std::vector<uint8_t>(kLabelEntrySize));
  const auto push = [&](size_t start, const std::vector<std::vector<uint8_t>>& blobs) {
    const size_t end = std::min(start + kStorageBatchSize, n);
    progress.began = true;
    label_slice.assign(labels.begin() + start, labels.begin() + end);
    key_slice.assign(data_keys.begin() + start, data_keys.begin() + end);
    entries.resize(end - start, std::vector<uint8_t>(kLabelEntrySize));
    for (size_t k = start; k < end; ++k) EncodeFixed64(entries[k - start].data(), masked_keys[k]);
    index_store_->BatchPushVariable(label_slice, entries);
    data_store_->BatchPushVariable(key_slice, blobs);
    progress.stored = end;
  };

  // Batches go to the stores in order; while one is being stored (on the
  // calling thread, the only one that touches the stores), the rest of the
  // team encrypts the next one's records. The two sets of blobs take turns,
  // so their room is allocated once.
  std::vector<std::vector<uint8_t>> blobs;
  std::vector<std::vector<uint8_t>> next_blobs;
  encrypt(0, blobs, nullptr);
  for (size_t start = 0; start < n; start += kStorageBatchSize) {
    const size_t next = start + kStorageBatchSize;
    if (next >= n) {
      push(start, blobs);
      break;
    }
    encrypt(next, next_blobs, [&] { push(start, blobs); });
    blobs.swap(next_blobs);
  }
}

void IndexEngine::KeepCacheInStep(const ItemBatch& batch, const std::vector<uint32_t>& counter_values) {
  if (!cache_.enabled()) return;
  const Matrix<uint8_t>& payloads = batch.payloads;
  const uint64_t width = payloads.rows * payloads.cols == 0 ? 0 : payloads.cols;
  for (size_t k = 0; k < counter_values.size(); ++k) {
    CacheEntry entry;
    entry.item_id = batch.item_ids[k];
    if (width != 0) entry.payload.assign(payloads.Row(k), payloads.Row(k) + width);
    if (!batch.metadata.empty()) entry.metadata = batch.metadata[k];
    cache_.RecordAddedItem(batch.input_tokens[k], counter_values[k], std::move(entry));
  }
}

// ---------------------------------------------------------------------------
// Reading lists and summaries

CacheSplit IndexEngine::PrepareFetch(const std::vector<uint32_t>& list_ids) {
  for (uint32_t list : list_ids) {
    if (static_cast<int64_t>(list) >= vocab_size_) {
      Refuse<std::invalid_argument>(*logger_, "List id " + Num(list) + " is not below the number of lists (" +
                                                  Num(static_cast<uint64_t>(vocab_size_)) + ")");
    }
  }
  LoadCounterMap();
  CacheSplit split = cache_.Split(list_ids, counters_);
  if (!split.cache_misses.empty()) {
    if (gpu_accelerated_) throw std::runtime_error(kCudaRequired);
    const size_t missed = split.cache_misses.size();
    if (static_cast<uint64_t>(vocab_size_) < missed) {
      Refuse<std::invalid_argument>(*logger_, "Number of centroid not matching the number of seeds.",
                                    "Number of centroid not matching the number of seeds.\nCentroid Ids: " +
                                        Num(missed) + " Seeds: " + Num(static_cast<uint64_t>(vocab_size_)));
    }
    if (tree_depth_ < 1) Refuse<std::invalid_argument>(*logger_, kNoRound);
  }
  return split;
}

CandidateBatch IndexEngine::RetrieveItems(const std::vector<uint32_t>& list_ids) {
  CacheSplit split = PrepareFetch(list_ids);
  FetchedLists fetched;
  if (!split.cache_misses.empty()) fetched = FetchLists(split.cache_misses);
  return MergeLists(list_ids, split, fetched);
}

CandidateBatch IndexEngine::MergeLists(const std::vector<uint32_t>& list_ids, const CacheSplit& split,
                                       FetchedLists& fetched) {
  // Without the cache every list is fetched; unless lists share an item the
  // fetched rows are the result as they stand.
  if (!cache_.enabled() && !split.cache_misses.empty() && !fetched.shared_items) return std::move(fetched.rows);
  CandidateBatch result;
  result.token_indices.assign(list_ids.size() + 1, 0);
  const uint64_t num_results = split.hit_entry_count + fetched.rows.item_ids.size();
  try {
    MergeResults(list_ids, split.hit_and_miss, split.cache_hit, split.cache_misses, fetched.rows, num_results,
                 static_cast<uint64_t>(payload_size_), counters_, result, cache_, fetched.moved);
  } catch (const std::exception& e) {
    Refuse<std::runtime_error>(*logger_, std::string("Error in MergeResults: ") + e.what());
  }
  return result;
}

IndexEngine::FetchedLists IndexEngine::FetchLists(const std::vector<uint32_t>& lists, PayloadsTo to,
                                                  const PayloadScore* score) {
  if ((to == PayloadsTo::kScores) != (score != nullptr)) {
    throw std::invalid_argument("Payload scores need a scorer, and only they do");
  }
  const size_t m = lists.size();
  const uint64_t payload_size = static_cast<uint64_t>(payload_size_);
  std::vector<uint32_t> counts(m);
  uint64_t total = 0;
  for (size_t k = 0; k < m; ++k) {
    counts[k] = counters_[lists[k]];
    total += counts[k];
  }
  FetchedLists result;
  result.moved.assign(m, 0);
  CandidateBatch& fetched = result.rows;
  fetched.token_indices.assign(m + 1, 0);
  fetched.payloads.cols = payload_size;
  if (total == 0) return result;

  // What the decryption writes, one slot per item: ids, metadata texts,
  // payloads (bytes for a candidate batch, or a block of their own) or
  // their scores, the list each record names, and whether it was read.
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  std::vector<float> scores;
  std::vector<uint8_t> payload_bytes;
  std::shared_ptr<uint8_t> block;
  uint8_t* slots = nullptr;
  std::vector<uint32_t> record_list;
  std::vector<uint8_t> readable;
  size_t n_items = 0;
  uint64_t slot_bytes = 0;
  bool slots_made = false;
  const auto make_slots = [&](size_t n) {
    if (slots_made && n == n_items) return;
    slots_made = true;
    n_items = n;
    slot_bytes = to == PayloadsTo::kScores ? 0 : n * payload_size;
    // A scored fetch starts from the slots the last one gave back, every
    // one empty, so that only the difference in size is made or freed.
    if (to == PayloadsTo::kScores && ids.empty() && texts.empty()) spare_names_->Take(ids, texts);
    ids.resize(n);
    texts.resize(n);
    if (to == PayloadsTo::kScores) {
      scores.assign(n, 0.0f);
    } else if (to == PayloadsTo::kBlock) {
      // Not zero-filled: the decryption pass writes every slot first.
      block.reset();  // a block made before is free to take again
      block = spare_block_.Take(slot_bytes);
      slots = block.get();
    } else {
      payload_bytes.assign(slot_bytes, 0);
      slots = payload_bytes.data();
    }
    record_list.assign(n, 0);
    readable.assign(n, 0);
  };

  // Each entry's data key, and with in-process stores its record's view;
  // those take a slot per entry, made beside the label derivation.
  std::vector<uint64_t> keys;
  std::vector<ByteView> entry_records;
  const SeedSelection seeds = SelectSeeds(lists);
  if (!ReadEntriesShared(seeds, counts, keys, &entry_records, [&] { make_slots(total); })) {
    std::vector<uint64_t> labels;
    std::vector<uint64_t> masks;
    DeriveListLabels(seeds.seeds, static_cast<int32_t>(tree_depth_), seeds.positions, counts, labels, masks,
                     nullptr, nullptr, 0.0, busy_team_.get());
    const Matrix<uint8_t> entries = index_store_->BatchGetItems(labels);
    if (entries.cols != kLabelEntrySize) {
      Refuse<std::invalid_argument>(*logger_, "Invalid encrypted item ID size",
                                    "Invalid encrypted item ID size\nExpected: " + Num(kLabelEntrySize) +
                                        "\nActual: " + Num(entries.cols));
    }
    if (entries.rows != total || entries.data.size() != total * kLabelEntrySize) {
      throw std::runtime_error("The index backing store returned " + Num(entries.rows) + " label entries for " +
                               Num(total) + " labels");
    }
    keys.resize(total);
    for (uint64_t e = 0; e < total; ++e) keys[e] = DecodeFixed64(entries.Row(e)) ^ masks[e];
  }

  // Every list keeps its items in counter order; an item entered twice in
  // one list (an id re-added to the same list) is kept at its first entry.
  // Each distinct item is read and decrypted once, except when every
  // entry's record is already viewed: then each entry's record is decrypted
  // into the entry's slot while the calling thread finds the distinct
  // items beside the other workers, and only an item met twice (rare) is
  // decrypted twice.
  const bool viewed = !entry_records.empty();
  // A scored fetch of viewed records leaves ids and texts to the few items
  // that make the result: copying them for every item cost more than
  // decrypting those few again.
  const bool names_later = score != nullptr && viewed;
  EntryOrder order;
  if (!viewed) order = OrderEntries(keys, counts, false);
  // One decryption pass decrypts each record into its worker's scratch
  // buffer and parses it straight into the item's slot: no plaintext is
  // allocated per item. Items whose record is gone (deleted by id) or
  // unreadable stay unread and are left out below.
  make_slots(viewed ? total : order.distinct.size());
  const auto parse = [&](size_t i, const uint8_t* plaintext, uint64_t size) {
    DataRecordView view;
    if (!GetDataRecord(ByteView(plaintext, size), payload_size, &view)) return;
    if (!names_later) {
      ids[i].assign(view.id);
      texts[i].assign(view.metadata);
    }
    if (score != nullptr) {
      scores[i] = (*score)(view.payload.data);
    } else if (payload_size != 0) {
      std::memcpy(slots + i * payload_size, view.payload.data, payload_size);
    }
    record_list[i] = view.list_id;
    readable[i] = 1;
  };
  uint64_t unreadable = 0;
  try {
    if (viewed) {
      DecryptEach(entry_records, data_subkey_.data(), parse, [&] { order = OrderEntries(keys, counts, true); },
                  DecryptTeam::kAlone, busy_team_.get());
      for (uint32_t e : order.first_entry) unreadable += entry_records[e].size != 0 && !readable[e];
    } else {
      std::vector<uint8_t> stored(n_items, 0);
      ReadRecordRuns(order.distinct, parse, stored);
      for (size_t i = 0; i < n_items; ++i) unreadable += stored[i] && !readable[i];
    }
  } catch (...) {
    OPENSSL_cleanse(slots, slot_bytes);
    throw;
  }
  if (unreadable != 0) {
    logger_->Warning("Left out " + Num(unreadable) + " item records that could not be read");
  }
  result.shared_items = order.shared_items;
  const std::vector<uint32_t>& taken = order.taken;
  const std::vector<size_t>& list_end = order.list_end;

  uint64_t rows = 0;
  bool in_place = taken.size() == n_items;  // every item once, in the order it was read
  for (size_t j = 0; j < taken.size(); ++j) {
    rows += readable[taken[j]];
    in_place = in_place && taken[j] == j && readable[j];
  }
  size_t next = 0;
  for (size_t k = 0; k < m; ++k) {
    for (; next < list_end[k]; ++next) {
      const uint32_t i = taken[next];
      if (readable[i] && record_list[i] != lists[k]) result.moved[k] = 1;
    }
  }
  if (in_place) {
    // The usual case: the slots are the rows.
    fetched.item_ids = std::move(ids);
    fetched.metadata = std::move(texts);
    for (size_t k = 0; k < m; ++k) fetched.token_indices[k + 1] = list_end[k];
    result.scores = std::move(scores);
    if (names_later) result.records = std::move(entry_records);
    if (block) {
      result.payload_block = std::move(block);
    } else if (score == nullptr) {
      fetched.payloads.data = std::move(payload_bytes);
      fetched.payloads.rows = rows;
    }
    return result;
  }
  fetched.item_ids.reserve(rows);
  fetched.metadata.reserve(rows);
  std::vector<uint8_t> out_bytes;
  out_bytes.reserve(score == nullptr ? rows * payload_size : 0);
  if (score != nullptr) result.scores.reserve(rows);
  if (names_later) result.records.reserve(rows);
  next = 0;
  for (size_t k = 0; k < m; ++k) {
    for (; next < list_end[k]; ++next) {
      const uint32_t i = taken[next];
      if (!readable[i]) continue;
      fetched.item_ids.push_back(ids[i]);
      fetched.metadata.push_back(texts[i]);
      if (names_later) result.records.push_back(entry_records[i]);
      if (score != nullptr) {
        result.scores.push_back(scores[i]);
      } else {
        const uint8_t* from = slots + static_cast<uint64_t>(i) * payload_size;
        out_bytes.insert(out_bytes.end(), from, from + payload_size);
      }
    }
    fetched.token_indices[k + 1] = fetched.item_ids.size();
  }
  OPENSSL_cleanse(slots, slot_bytes);
  fetched.payloads.data = std::move(out_bytes);
  fetched.payloads.rows = score == nullptr ? rows : 0;
  return result;
}

std::vector<std::vector<uint8_t>> IndexEngine::LoadCentroidMetadata(const std::vector<std::string>& field_paths) {
  const std::vector<uint64_t> keys = DeriveItemKeys(field_paths, centroid_metadata_subkey_.data());
  const std::vector<std::vector<uint8_t>> values = index_store_->BatchGetVariable(keys);
  if (values.size() != keys.size()) throw std::runtime_error("The INDEX store returned another number of values than keys were asked for.");
  return BatchDecrypt(values, centroid_metadata_subkey_.data());
}

void IndexEngine::StoreCentroidMetadata(const std::vector<std::string>& field_paths,
                                        const std::vector<std::vector<uint8_t>>& summaries) {
  if (field_paths.size() != summaries.size()) {
    throw std::invalid_argument("Mismatch between the number of field paths and summaries.");
  }
  const std::vector<uint64_t> keys = DeriveItemKeys(field_paths, centroid_metadata_subkey_.data());
  index_store_->BatchPushVariable(keys, BatchEncrypt(summaries, centroid_metadata_subkey_.data()));
}

}  // namespace tavrel
