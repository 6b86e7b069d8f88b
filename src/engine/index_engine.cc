/*
 * Builds and opens an index's engine and keeps the small encrypted entries that describe it.
 * Creation validates sizes, builds four stores through a factory given a hash taken from the HMAC
 * of the index name, claims the name and writes the new index. Opening builds the same stores
 * without creating tables, then decrypts and checks the ".ixp" parameters before reading the index
 * state. Each value sealed under the index key is one cipher row, and two memos skip decrypting
 * counter-map and summary bytes identical to those last seen. Subkeys are derived last on both
 * paths.
 */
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
#include "engine/crypto/crypto.h"
#include "engine/engine_config.h"
#include "engine/entry_order.h"
#include "engine/merge.h"
#include "engine/number_text.h"
#include "engine/write_failure.h"

namespace tavrel {

namespace {

using backing_store::BackingStoreKind;

// Thrown by CheckCpuOnly whenever the GPU flag is set or the GPU is asked for.
constexpr const char* kCudaRequired =
    "CUDA support is required, but the library was built without CUDA. Please build and run the program with CUDA "
    "support (e.g., ./build.sh -cuda).";

// HMAC of the message's bytes under `key`, written into `out`; used for the name key and every
// subkey.
void Hmac(SecretKey& out, const SecretKey& key, const std::string& message) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
  ComputeHmac(out.data(), key.data(), bytes, bytes + message.size());
}

// Wraps the factory so a null store becomes a runtime_error and no engine keeps a null store
// pointer.
std::unique_ptr<backing_store::Keystore> Build(const backing_store::StoreFactory& make_store, const DBConfig& config,
                                               const std::string& name, uint64_t hash, BackingStoreKind kind) {
  auto store = make_store(config, name, hash, static_cast<int>(kind));
  if (!store) throw std::runtime_error("The backing-store factory returned no store");
  return store;
}

// Sizes read back from a ".ixp" entry must be ones this engine can have written.
bool Plausible(const EngineParams& p) {
  // Negative sizes are refused before any cast to uint64_t could turn them into huge values.
  return p.tree_depth >= 0 && p.tree_depth <= INT32_MAX && p.vocab_size >= 0 &&
         static_cast<uint64_t>(p.vocab_size) <= kMaxCounter + 1 && p.payload_size >= 0 &&
         static_cast<uint64_t>(p.payload_size) <= kMaxCipherInput && p.item_id_size >= 0;
}

// Refuses, at ERROR, sizes above those any index may have, so that nothing
// is sized by them.
void CheckSizes(Logger& log, int64_t vocab_size, int64_t payload_size) {
  try {
    // Payload bytes are rounded up to whole floats: a 10-byte payload counts as (10 + 3) / 4 = 3
    // floats.
    CheckSizeBounds(static_cast<uint64_t>(vocab_size), (static_cast<uint64_t>(payload_size) + 3) / sizeof(float));
  } catch (const std::invalid_argument& e) {
    // Rethrown through the logger so the refusal is logged as well as thrown.
    LogAndThrow<std::invalid_argument>(log, e.what());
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
  // Exactly kKeySize bytes are copied; the caller's key must be at least that long.
  std::memcpy(index_key_.data(), params.index_key.data(), kKeySize);
  // Published with release ordering so a thread that loads the global logger with acquire ordering
  // sees it fully set.
  g_engine_logger.store(logger_, std::memory_order_release);
}

// Creation with the default factory, CreateBackingStore.
IndexEngine::IndexEngine(const IndexEngineParams& params, Logger* logger)
    : IndexEngine(params, logger, backing_store::CreateBackingStore) {}

IndexEngine::IndexEngine(const IndexEngineParams& params, Logger* logger, const StoreFactory& make_store)
    : IndexEngine(params, logger, FromParams{}) {
  // Sizes come from `params` only on creation; opening takes them from the stored ".ixp" entry
  // instead.
  tree_depth_ = params.tree_depth;
  vocab_size_ = params.vocab_size;
  payload_size_ = static_cast<int64_t>(params.payload_size);
  logger_->Info("Creating new index with db: " + backing_store::LocationText(params.index_location));
  // Checked here, before CheckSizes casts to uint64_t, so a negative count gets its own message
  // rather than a size-bound refusal.
  if (vocab_size_ < 0) LogAndThrow<std::invalid_argument>(*logger_, "The number of lists cannot be negative");
  if (payload_size_ < 0) LogAndThrow<std::invalid_argument>(*logger_, "The payload size cannot be negative");
  CheckSizes(*logger_, vocab_size_, payload_size_);
  // No store is built until the sizes are accepted; the name is claimed only once the stores
  // exist.
  Connect(params, make_store);
  ClaimName(params);
  logger_->Info("Backing stores successfully created");
  // Sized before WriteNewIndex, whose writes include the counter map.
  counters_.assign(static_cast<size_t>(vocab_size_), 0);
  WriteNewIndex(params);
  DeriveSubkeys();
  logger_->Info("Index successfully created");
}

std::unique_ptr<IndexEngine> IndexEngine::LoadExisting(const IndexEngineParams& params, Logger* logger) {
  return LoadExisting(params, logger, backing_store::CreateBackingStore);
}

std::unique_ptr<IndexEngine> IndexEngine::LoadExisting(const IndexEngineParams& params, Logger* logger,
                                                       const StoreFactory& make_store) {
  // Owned by a unique_ptr at once, so any throw below destroys the half-opened engine.
  std::unique_ptr<IndexEngine> engine(new IndexEngine(params, logger, FromParams{}));
  Logger& log = *engine->logger_;
  log.Info("Loading existing index with db: " + backing_store::LocationText(params.index_location));
  // Opening reads what is stored: a name that does not exist leaves no table behind.
  const StoreFactory open_existing = [&make_store](const DBConfig& config, const std::string& name,
                                                   const uint64_t& hash, const int& kind) {
    DBConfig existing = config;
    existing.create_missing_table = false;
    return make_store(existing, name, hash, kind);
  };
  engine->Connect(params, open_existing);
  log.Info("Backing store successfully created");

  std::vector<uint8_t> blob = engine->config_store_->LoadConfigItem(engine->index_name_ + kParamsSuffix);
  // No ".ixp" entry is stored under this name; nothing is decrypted.
  if (blob.empty()) throw std::invalid_argument("Data size must be a multiple of the number of columns");
  std::vector<uint8_t> bytes;
  try {
    bytes = engine->OpenUnderIndexKey(std::move(blob));
  } catch (const std::runtime_error& e) {
    // The first ciphertext an open reads: a tag that does not verify here
    // means a key other than the index's (or an entry damaged in the store).
    LogAndThrow<std::runtime_error>(log, "the key does not open index " + engine->index_name_ + " (" + e.what() + ")");
  }
  if (bytes.empty()) LogAndThrow<std::invalid_argument>(log, "Could not deserialize index config: buffer is empty");
  EngineParams stored;
  // Both a parse failure and sizes this engine could not have written are refused as a damaged
  // config.
  if (!ParseEngineParams(bytes, &stored) || !Plausible(stored)) {
    LogAndThrow<std::runtime_error>(log, "Could not deserialize index config: buffer is invalid");
  }
  // Sizes that parse and look plausible must still lie within the limits any index may have.
  CheckSizes(log, stored.vocab_size, stored.payload_size);
  engine->tree_depth_ = stored.tree_depth;
  engine->vocab_size_ = stored.vocab_size;
  engine->payload_size_ = stored.payload_size;
  engine->item_id_size_ = stored.item_id_size;
  engine->extra_params_ = std::move(stored.extra_params);

  // The stored item-id width is given to the INDEX store before OpenIndexState reads from it.
  engine->index_store_->SetItemSize(static_cast<uint64_t>(engine->item_id_size_));
  engine->OpenIndexState();
  engine->DeriveSubkeys();
  log.Info("Index successfully loaded");
  return engine;
}

// The keys and the seed table wipe themselves; nothing is written here.
IndexEngine::~IndexEngine() = default;

// The name key is HMAC(index key, index name), and the first 8 bytes of it, read big-endian,
// become the hash every store is built with. A DATA location of NONE shares the INDEX location.
// Only an in-memory CONFIG location is taken as keeping no entries.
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
  config_keeps_entries_ = params.config_location.location != Location::MEMORY;
}

// Each kind of value gets its own key, HMAC(index key, name + suffix), so records, contents and
// summaries are sealed under distinct keys.
void IndexEngine::DeriveSubkeys() {
  Hmac(data_subkey_, index_key_, index_name_ + ".data");
  Hmac(content_subkey_, index_key_, index_name_ + ".content");
  Hmac(centroid_metadata_subkey_, index_key_, index_name_ + ".centroid_metadata");
}

SeedSelection IndexEngine::SelectSeeds(const std::vector<uint32_t>& list_ids) {
  // Seeds are derived from both the index key and the name key, bounded by the list count.
  return seeds_.Select(list_ids, static_cast<uint64_t>(vocab_size_), index_key_.data(), name_key_.data());
}

void IndexEngine::EmptyStore(Keystore& store, const std::string& kind) {
  store.DeleteIndex();
  // The delete call alone is not trusted: a nonzero count afterwards means values were left
  // behind.
  if (store.GetItemCount() != 0) {
    LogAndThrow<std::runtime_error>(*logger_, "Some items in the " + kind + " backing store weren't deleted");
  }
}

// Emptying the INDEX store removes the state entry, so it is put back, marked as training, before
// anything else. The reservation is made only when a count is known. ResetLists then zeroes the
// counters, clears the cache and rewrites ".ixp".
void IndexEngine::ClearLists(uint64_t entries_to_come) {
  logger_->Info("Deleting index " + index_name_);
  EmptyStore(*index_store_, "index");
  RestoreIndexState(/*training=*/true);
  if (entries_to_come != 0) index_store_->SpeedHooks().ReserveEntries(entries_to_come);
  ResetLists();
}

void IndexEngine::ForgetLists() {
  counters_.assign(static_cast<size_t>(vocab_size_), 0);
  // Back to the width a new engine starts with.
  item_id_size_ = 8;
  cache_.Clear();
}

void IndexEngine::ResetLists() {
  ForgetLists();
  PushEncryptedConfig(index_name_ + kParamsSuffix, SerializeParams());
}

// ---------------------------------------------------------------------------
// Config entries and the counter map

std::vector<uint8_t> IndexEngine::SerializeParams() const {
  return SerializeEngineParams({tree_depth_, vocab_size_, payload_size_, item_id_size_, extra_params_});
}

// An empty entry is refused before sealing.
void IndexEngine::PushEncryptedConfig(const std::string& entry_name, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) throw std::invalid_argument("Data size must be a multiple of the number of columns");
  config_store_->PushConfigItem(entry_name, SealUnderIndexKey(bytes));
}

// The whole value is one matrix row of `size` columns, so it becomes one blob: 40 plaintext bytes
// form a 1x40 matrix and one sealed row.
std::vector<uint8_t> IndexEngine::SealUnderIndexKey(std::vector<uint8_t> plain) const {
  const uint64_t cols = plain.size();
  return EncryptRows(Matrix<uint8_t>(std::move(plain), cols), index_key_.data()).data;
}

// The blob is taken as one row, the inverse of SealUnderIndexKey; a tag that fails to verify
// surfaces as the cipher's exception.
std::vector<uint8_t> IndexEngine::OpenUnderIndexKey(std::vector<uint8_t> blob) const {
  const uint64_t cols = blob.size();
  return DecryptRows(Matrix<uint8_t>(std::move(blob), cols), index_key_.data()).data;
}

std::vector<uint8_t> IndexEngine::LoadEncryptedConfig(const std::string& entry_name) {
  std::vector<uint8_t> blob = config_store_->LoadConfigItem(entry_name);
  if (blob.empty()) throw std::invalid_argument("Data size must be a multiple of the number of columns");
  return OpenUnderIndexKey(std::move(blob));
}

void IndexEngine::StoreSerializedIndex(const std::vector<uint8_t>& bytes) {
  // The entry is sealed under the index key like ".ixp".
  PushEncryptedConfig(index_name_ + kSerializedIndexSuffix, bytes);
  // A new index's first serialized form comes with its state entry; later
  // ones move the generation on, and handles elsewhere read them again.
  if (state_blob_.empty()) {
    EnsureIndexState();
  } else {
    MarkReady();
  }
}

void IndexEngine::SaveCounterMap() {
  // Refused with no lists: an empty map would seal an empty row.
  if (counters_.empty()) throw std::invalid_argument("Data size must be a multiple of the number of columns");
  std::vector<uint8_t> blob = SealUnderIndexKey(EncodeCounterMap(counters_));
  // Pushed before the memo keeps the bytes, so a failed push leaves the memo without this map.
  index_store_->PushItem(kCounterMapKey, blob);
  counter_memo_.Keep(std::move(blob), counters_);
}

void IndexEngine::LoadCounterMap() {
  // Cleared before the read, so the flag never stays set once counters are read outside
  // CheckIndexState, even when the read throws.
  counters_fresh_ = false;
  ApplyCounterMap(index_store_->GetItem(kCounterMapKey));
}

void IndexEngine::ApplyCounterMap(std::vector<uint8_t> value) {
  const size_t lists = static_cast<size_t>(vocab_size_);
  // No map stored: every counter starts at zero.
  if (value.empty()) {
    logger_->Warning("No map data found in the backing store. Creating a new map.");
    counters_.assign(lists, 0);
    return;
  }
  std::vector<uint32_t> loaded;
  // Bytes identical to those last opened or written reuse their counters with no decryption.
  if (!counter_memo_.Find(value, loaded)) {
    const std::vector<uint8_t> plain = OpenUnderIndexKey(value);
    // The decode fails when the plaintext is not a whole number of 4-byte counters.
    if (!DecodeCounterMap(plain, &loaded)) {
      LogAndThrow<std::runtime_error>(*logger_,
                                      "The stored counter map is damaged: its length is not a multiple of 4 bytes");
    }
    counter_memo_.Keep(std::move(value), loaded);
  }
  // A map of 3 counters for an index of 5 lists gains two zero counters; one of 7 is cut to 5.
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

void IndexEngine::CheckTreeDepth(Logger& log) const {
  if (tree_depth_ < 1) LogAndThrow<std::invalid_argument>(log, "The number of round should be at least 1.");
}

// ---------------------------------------------------------------------------
// The training marker: a version byte, then (version 2) the index-state
// entry's incarnation (16 bytes) and generation (u64) as the training found
// them, then the data keys (8 bytes each, little-endian), encrypted under
// the index key. Version 1, written for an index without a state entry,
// holds the keys alone.
//
// The incarnation rides with the marker because emptying the INDEX store
// takes the state entry with it: a writer that finds the entry gone while
// the marker is stored writes it again with the same incarnation, so the
// handles that saw it are not told the index was created anew.

namespace {
// Version 1 holds only the keys, version 2 also the state entry's incarnation and generation.
constexpr uint8_t kTrainingMarkerKeysOnly = 1;
constexpr uint8_t kTrainingMarkerWithState = 2;
// 16 bytes of incarnation and 8 of generation.
constexpr size_t kTrainingMarkerStateBytes = 16 + 8;

// The size of the part before the keys, or 0 for a marker that does not parse.
size_t TrainingMarkerHead(const std::vector<uint8_t>& plain) {
  // A version-2 marker with 2 keys is 1 + 24 + 16 = 41 bytes: head 25, and (41 - 25) % 8 = 0. A
  // version-1 marker of 17 bytes has head 1 and two keys. An unknown version byte, a short marker
  // or trailing bytes give 0.
  if (plain.empty()) return 0;
  const size_t head = plain[0] == kTrainingMarkerKeysOnly    ? 1
                      : plain[0] == kTrainingMarkerWithState ? 1 + kTrainingMarkerStateBytes
                                                             : 0;
  if (head == 0 || plain.size() < head || (plain.size() - head) % 8 != 0) return 0;
  return head;
}
}  // namespace

void IndexEngine::StoreTrainingMarker(const std::vector<uint64_t>& list0_keys) {
  // Version 2 is written only once a state entry has been seen or written here.
  const bool with_state = !state_blob_.empty();
  const size_t head = with_state ? 1 + kTrainingMarkerStateBytes : 1;
  std::vector<uint8_t> plain(head + list0_keys.size() * 8);
  plain[0] = with_state ? kTrainingMarkerWithState : kTrainingMarkerKeysOnly;
  if (with_state) {
    std::memcpy(plain.data() + 1, state_.incarnation.data(), state_.incarnation.size());
    EncodeFixed64(plain.data() + 1 + state_.incarnation.size(), state_.generation);
  }
  // Each key is 8 bytes, little-endian, after the head.
  for (size_t i = 0; i < list0_keys.size(); ++i) EncodeFixed64(plain.data() + head + i * 8, list0_keys[i]);
  // Stored in the DATA store, which ClearLists does not empty.
  data_store_->PushItem(kTrainingMarkerKey, SealUnderIndexKey(std::move(plain)));
}

std::vector<uint8_t> IndexEngine::OpenTrainingMarker(std::vector<uint8_t> value, size_t& head) {
  std::vector<uint8_t> plain = OpenUnderIndexKey(std::move(value));
  // Zero marks a plaintext that opened but does not parse.
  head = TrainingMarkerHead(plain);
  if (head == 0) {
    LogAndThrow<std::runtime_error>(*logger_, "The stored training marker of index " + index_name_ + " is damaged");
  }
  return plain;
}

bool IndexEngine::LoadTrainingMarker(std::vector<uint64_t>& list0_keys) {
  // Cleared first, so a false return leaves no keys behind.
  list0_keys.clear();
  std::vector<uint8_t> value = data_store_->GetItem(kTrainingMarkerKey);
  if (value.empty()) return false;
  size_t head = 0;
  const std::vector<uint8_t> plain = OpenTrainingMarker(std::move(value), head);
  // The head check guarantees the rest is a whole number of 8-byte keys.
  const size_t n = (plain.size() - head) / 8;
  list0_keys.resize(n);
  for (size_t i = 0; i < n; ++i) list0_keys[i] = DecodeFixed64(plain.data() + head + i * 8);
  return true;
}

void IndexEngine::TakeMarkedState(std::vector<uint8_t> value, IndexState& state) {
  size_t head = 0;
  const std::vector<uint8_t> plain = OpenTrainingMarker(std::move(value), head);
  // A version-1 marker carries no state, so `state` is left as it was.
  if (plain[0] != kTrainingMarkerWithState) return;
  std::memcpy(state.incarnation.data(), plain.data() + 1, state.incarnation.size());
  state.generation = DecodeFixed64(plain.data() + 1 + state.incarnation.size());
}

void IndexEngine::DropTrainingMarker() { data_store_->DeleteItem(kTrainingMarkerKey); }

// ---------------------------------------------------------------------------
// Summaries

std::vector<std::vector<uint8_t>> IndexEngine::LoadCentroidMetadata(const std::vector<std::string>& field_paths) {
  const std::vector<uint64_t> keys = DeriveItemKeys(field_paths, centroid_metadata_subkey_.data());
  std::vector<std::vector<uint8_t>> values = index_store_->BatchGetVariable(keys);
  // Results are matched to keys by position, so a count mismatch is refused.
  if (values.size() != keys.size()) throw std::runtime_error("The INDEX store returned another number of values than keys were asked for.");
  // Bytes this engine read or wrote last are taken with their summary; the
  // others are opened, all in one batch.
  std::vector<std::vector<uint8_t>> summaries(keys.size());
  std::vector<size_t> opened;
  std::vector<std::vector<uint8_t>> blobs;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Stored bytes identical to those remembered for this key reuse the remembered summary.
    if (summary_memo_.Find(keys[i], values[i], summaries[i])) continue;
    opened.push_back(i);
    blobs.push_back(std::move(values[i]));
  }
  // Every value was remembered: no decryption call is made.
  if (opened.empty()) return summaries;
  std::vector<std::vector<uint8_t>> plain = BatchDecrypt(blobs, centroid_metadata_subkey_.data());
  for (size_t j = 0; j < opened.size(); ++j) {
    // The caller gets a copy; the plaintext itself moves into the memo with its stored bytes.
    summaries[opened[j]] = plain[j];
    summary_memo_.Keep(keys[opened[j]], std::move(blobs[j]), std::move(plain[j]));
  }
  return summaries;
}

void IndexEngine::StoreCentroidMetadata(const std::vector<std::string>& field_paths,
                                        std::vector<std::vector<uint8_t>> summaries) {
  if (field_paths.size() != summaries.size()) {
    throw std::invalid_argument("Mismatch between the number of field paths and summaries.");
  }
  const std::vector<uint64_t> keys = DeriveItemKeys(field_paths, centroid_metadata_subkey_.data());
  // Sealed before the memo is touched, so a cipher failure leaves the memo as it was.
  std::vector<std::vector<uint8_t>> blobs = BatchEncrypt(summaries, centroid_metadata_subkey_.data());
  // Until the write is known to have landed, nothing is kept for these
  // keys: a failed write leaves the stored bytes unknown.
  for (uint64_t key : keys) summary_memo_.Forget(key);
  // Memo entries are kept only once the push returned.
  index_store_->BatchPushVariable(keys, blobs);
  for (size_t i = 0; i < keys.size(); ++i) {
    summary_memo_.Keep(keys[i], std::move(blobs[i]), std::move(summaries[i]));
  }
}

}  // namespace tavrel
