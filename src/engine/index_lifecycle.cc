// The life of a stored index as a whole: what creation writes so that the
// index's locations can later be told to hold it, the checks that opening
// makes with it, the deletion of the whole index, and the finishing of a
// deletion that did not end.
//
// Entries of the engine's own (besides the counter map):
//  - the items marker: one ITEMS-store value under a key derived from the
//    name key, sealed under the index key; written when the index is
//    created, so that an items location without it does not hold the index;
//  - the deletion marker: the CONFIG entry index name + ".ixd", sealed under
//    the index key; written before anything of the index is deleted and
//    removed last, together with the ".ixp" and ".ixb" entries, so that a
//    deletion that did not end is told apart from a live index; right after
//    it the index-state entry goes into its deleting phase, which every
//    handle reads at its next call.
// The ".ixp" entry of an index created with the items marker and a counter
// map from the start says so (kMarkedStoresParam in its free text), so
// that for such an index a missing entry always means a wrong location;
// indexes made by older builds lack both and are judged by what they have.
#include <chrono>
#include <stdexcept>
#include <string>

#include "engine/codec.h"
#include "engine/index_engine.h"
#include "engine/write_failure.h"
#include "stores/config_entries.h"
#include "stores/redis/redis_settings.h"

namespace tavrel {

namespace {

constexpr uint8_t kMarkerVersion = 1;
// How long finishing a deletion that did not end waits for the writer lock
// of the index (another process may still be deleting it).
constexpr std::chrono::milliseconds kLeftoverLockWait{30000};

bool KeepsConfigEntries(const DBConfig& config) { return config.location != Location::MEMORY; }

// Which location a message names, without anything secret: the table of a
// PostgreSQL location, the database of a Redis one.
std::string DescribeLocation(const std::string& role, const DBConfig& config) {
  std::string where;
  if (config.location == Location::POSTGRES) {
    where = "PostgreSQL table " + config.table_name.value_or("?");
  } else if (config.location == Location::REDIS) {
    try {
      const backing_store::RedisSettings settings = backing_store::ReadRedisSettings(config);
      where = "Redis database " + std::to_string(settings.db) + " at " + settings.host + ":" +
              std::to_string(settings.port);
    } catch (const std::exception&) {
      where = "Redis";
    }
  } else {
    where = "memory";
  }
  return "the " + role + " location (" + where + ")";
}

}  // namespace


std::string IndexEngine::DeletionMarkerName() const { return index_name_ + backing_store::kDeletionMarkerSuffix; }

uint64_t IndexEngine::ItemsMarkerKey() const {
  SecretKey digest;
  const std::string label = "items marker";
  const auto* bytes = reinterpret_cast<const uint8_t*>(label.data());
  ComputeHmac(digest.data(), name_key_.data(), bytes, bytes + label.size());
  return DecodeBigEndian64(digest.data());
}

std::vector<uint8_t> IndexEngine::SealedMarker() const { return SealUnderIndexKey({kMarkerVersion}); }

bool IndexEngine::MarkedStores() const { return extra_params_ == kMarkedStoresParam; }

void IndexEngine::ClaimName(const IndexEngineParams& params) {
  const bool keeps_config = KeepsConfigEntries(params.config_location);
  const std::string params_entry = index_name_ + kParamsSuffix;
  const bool marked = keeps_config && config_store_->ConfigItemExists(DeletionMarkerName());
  if (marked && MarkerOpensHere()) {
    FinishLeftovers();
  } else if (marked || (keeps_config && config_store_->ConfigItemExists(params_entry))) {
    // A marker of this name under another key belongs to another index.
    LogAndThrow<std::runtime_error>(*logger_, "Index name " + index_name_ + " already exists");
  }
  index_store_->CheckFreeForNewIndex();
  // Entries of this name and key without its config entries here belong to
  // an index kept under another config location (or left by a deletion
  // that an older build did not finish): they are never removed.
  if (keeps_config && HoldsIndexEntries()) {
    LogAndThrow<std::runtime_error>(
        *logger_, "Index " + index_name_ + " already has entries in " +
                      DescribeLocation("index", params.index_location) +
                      " although the config location does not list it: it may be kept under another config "
                      "location. Nothing was created or removed; open it with load_index() through the config "
                      "location that lists it, or create the index under another name.");
  }
}

bool IndexEngine::MarkerOpensHere() {
  try {
    OpenUnderIndexKey(config_store_->LoadConfigItem(DeletionMarkerName()));
    return true;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return false;  // sealed under another key, or gone meanwhile
  }
}

void IndexEngine::WriteNewIndex(const IndexEngineParams& params) {
  // Only an index whose config entries are kept can be opened again, and
  // only then are its stores marked: ClaimName found no entries of its name
  // and key, so a failure removes everything written under them.
  if (!KeepsConfigEntries(params.config_location)) {
    PushEncryptedConfig(index_name_ + kParamsSuffix, SerializeParams());
    return;
  }
  try {
    extra_params_ = kMarkedStoresParam;
    SaveCounterMap();
    items_store_->PushItem(ItemsMarkerKey(), SealedMarker());
    PushEncryptedConfig(index_name_ + kParamsSuffix, SerializeParams());
  } catch (const std::exception&) {
    try {
      RemoveEverything();
    } catch (const std::exception& e) {
      logger_->Error("Could not remove the entries of the index that failed to be created: " +
                     std::string(e.what()));
    }
    throw;
  }
}

bool IndexEngine::HoldsIndexEntries() {
  // A stored index has a counter map from its first write on (from its
  // creation, when made by this build); while a training moves its items
  // the INDEX store may be empty, and the training marker speaks for it.
  return !index_store_->GetItem(kCounterMapKey).empty() || !data_store_->GetItem(kTrainingMarkerKey).empty();
}

void IndexEngine::CheckStoredHere(const IndexEngineParams& params, bool held_items) {
  if (config_store_->ConfigItemExists(DeletionMarkerName())) {
    LogAndThrow<std::runtime_error>(*logger_, UnfinishedDeletionText());
  }
  const std::string advice = "; check the location. Nothing was opened or written.";
  if (!HoldsIndexEntries()) {
    // An index of an older build that never held an item has no entry to
    // tell its location by; any other index has.
    if (MarkedStores() || held_items) {
      LogAndThrow<std::runtime_error>(*logger_, "Index " + index_name_ + " is not stored in " +
                                                    DescribeLocation("index", params.index_location) +
                                                    ": none of its entries are there" + advice);
    }
    logger_->Warning("Index " + index_name_ + " has no entries in its index location yet.");
  }
  if (MarkedStores()) {
    std::vector<uint8_t> marker = items_store_->GetItem(ItemsMarkerKey());
    if (marker.empty()) {
      LogAndThrow<std::runtime_error>(*logger_, "Index " + index_name_ + " is not stored in " +
                                                    DescribeLocation("items", params.items_location) +
                                                    ": its entries are not there" + advice);
    }
    OpenUnderIndexKey(std::move(marker));  // a value of another key fails here
  }
}

std::string IndexEngine::UnfinishedDeletionText() const {
  return "Index " + index_name_ +
         " is partly deleted: a delete_index() call did not finish. To finish the deletion, call create_index() "
         "with the same name and key (it removes what is left) and then delete_index() on the index it returns.";
}

void IndexEngine::FinishLeftovers() {
  // Another process may be deleting the index right now: its writer lock
  // is awaited, and the marker looked at again under it.
  const IndexWriterLock lock = LockWriters(kLeftoverLockWait);
  if (!config_store_->ConfigItemExists(DeletionMarkerName())) {
    if (config_store_->ConfigItemExists(index_name_ + kParamsSuffix)) {
      LogAndThrow<std::runtime_error>(*logger_, "Index name " + index_name_ + " already exists");
    }
    return;  // the other process finished the deletion
  }
  logger_->Warning("Index " + index_name_ + " was partly deleted before; what is left of it is removed first");
  RemoveEverything();
}

void IndexEngine::DeleteIndex(bool delete_all) {
  logger_->Info("Deleting index " + index_name_);
  if (!delete_all) {
    DeleteStores(false);
    return;
  }
  // The deletion marker goes first: from then on the index is told apart
  // from a live one, whatever fails later, and this call made again (or
  // create_index of the same name and key) finishes the deletion.
  config_store_->PushConfigItem(DeletionMarkerName(), SealedMarker());
  try {
    MarkDeleting();
    RemoveEverything();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw DeletionUnfinished(e.what());
  }
}

void IndexEngine::MarkDeleting() {
  if (state_blob_.empty()) return;  // an older build's index: its handles learn when the stores are empty
  IndexState next = state_;
  next.phase = IndexPhase::kDeleting;
  PushIndexState(next);
}

void IndexEngine::RefuseDeleting() const {
  LogAndThrow<std::runtime_error>(*logger_, "Index " + index_name_ +
                                                " is being deleted: a delete_index() call began and has not "
                                                "finished. This handle serves no other call; delete_index() on it "
                                                "finishes the deletion.");
}

void IndexEngine::RemoveEverything() {
  // The CONFIG entries (with the deletion marker) last, so that until the
  // end the marker tells what is left.
  DeleteStores(true);
  EmptyStore(*config_store_, "config");
}

void IndexEngine::DeleteStores(bool delete_all) {
  // Records first, so that no item is read by id once its deletion began.
  EmptyStore(*data_store_, "data");
  if (delete_all) EmptyStore(*items_store_, "items");
  EmptyStore(*index_store_, "index");
  if (!delete_all) {
    RestoreIndexState();
    ResetLists();
    return;
  }
  // Nothing of the index is left to describe: no ".ixp" entry is written again.
  ForgetLists();
  state_blob_.clear();
  deleted_here_ = true;
}

}  // namespace tavrel
