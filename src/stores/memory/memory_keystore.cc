/*
 * Keeps one store's values in process memory, as a ValueTable partition under hashed_index_name_
 * in a map of partitions. Writes and reservations reach the partition through
 * partitions_[hashed_index_name_], which creates an empty one when none exists. Reads and deletes
 * go through FindPartition, which never creates one, so a read against a missing partition warns
 * and returns empty or zero results. Errors inside most operations pass through Guarded and come
 * out as std::runtime_error; the views handed out point into the table itself.
 */
#include "stores/memory/memory_keystore.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/logger.h"
#include "stores/batch_checks.h"

namespace tavrel_encrypted_index::internal::backing_store {

using tavrel::EngineLogger;
using tavrel::LogAndThrow;
using tavrel::Matrix;

namespace {

// Runs `body`; any std::exception is logged and rethrown as
// std::runtime_error "Exception in <op>: <text>", so callers see one kind.
template <typename Body>
auto Guarded(const char* op, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    // std::bad_alloc derives from std::exception, so a failed allocation inside a table call also
    // comes out as this runtime_error.
    LogAndThrow(std::string("Exception in ") + op + ": " + e.what());
  }
}

// Lookups straight into one partition's table, whose const reads share
// nothing mutable.
class PartitionReader final : public SharedReader {
 public:
  PartitionReader(const ValueTable* table, uint64_t item_size) : table_(table), item_size_(item_size) {}
  void ViewEach(const uint64_t* keys, size_t n, ByteView* views) const noexcept override {
    // Every view is reset first, because FindEach visits only present keys. Absent keys, and a
    // missing table, read as size 0, the same as a present key whose value is empty.
    for (size_t i = 0; i < n; ++i) views[i] = ByteView();
    if (table_ != nullptr) table_->FindEach(keys, n, [&](size_t i, ByteView value) { views[i] = value; });
  }
  uint64_t item_size() const noexcept override { return item_size_; }

 private:
  // Null when no partition existed as the reader was made; a partition created later is not seen
  // through this reader.
  const ValueTable* table_;
  uint64_t item_size_;
};

}  // namespace

// A lookup without insertion, so reads leave partitions_ as it was.
MemoryKeystore::Partition* MemoryKeystore::FindPartition() {
  auto it = partitions_.find(hashed_index_name_);
  return it == partitions_.end() ? nullptr : &it->second;
}

const MemoryKeystore::Partition* MemoryKeystore::FindPartition() const {
  auto it = partitions_.find(hashed_index_name_);
  return it == partitions_.end() ? nullptr : &it->second;
}

KeystoreCapabilities MemoryKeystore::Capabilities() const {
  // Fields not set here keep KeystoreCapabilities' defaults.
  KeystoreCapabilities can;
  can.views_in_place = true;
  can.writes_apart_in_process = true;
  return can;
}

std::unique_ptr<const SharedReader> MemoryKeystore::ReaderForThreads() const {
  // The partition is looked up once, here; the reader keeps that pointer.
  return std::make_unique<PartitionReader>(FindPartition(), item_size_);
}

void MemoryKeystore::BatchPushItems(const std::vector<uint64_t>& keys, const Matrix<uint8_t>& rows) {
  auto& log = EngineLogger();
  log.Info("Pushing " + std::to_string(keys.size()) + " items to Memory");
  CheckFixedWidthBatch(keys, rows, item_size_);
  // Not wrapped in Guarded, so an error from the table reaches the caller as its own type. With
  // skip_empty false, every row is stored as rows.cols bytes.
  partitions_[hashed_index_name_].PutEach(keys.data(), keys.size(), /*skip_empty=*/false,
                                          [&](size_t i) { return ByteView{rows.Row(i), rows.cols}; });
  log.Info("Items successfully pushed to Memory");
}

void MemoryKeystore::BatchPushVariable(const std::vector<uint64_t>& keys,
                                       const std::vector<std::vector<uint8_t>>& values) {
  auto& log = EngineLogger();
  log.Info("Pushing " + std::to_string(keys.size()) + " items to Memory");
  RefuseEmptyKeys(keys);
  // Checked before the partition is touched, so a rejected batch creates no partition.
  if (values.size() != keys.size()) {
    LogAndThrow<std::invalid_argument>("Mismatch between number of keys and batch size");
  }
  // An empty value never erases what a key holds: it is skipped.
  partitions_[hashed_index_name_].PutEach(keys.data(), keys.size(), /*skip_empty=*/true, [&](size_t i) {
    return ByteView{values[i].data(), values[i].size()};
  });
  log.Info("Items successfully pushed to Memory");
}

void MemoryKeystore::PushItem(uint64_t key, const std::vector<uint8_t>& value) {
  auto& log = EngineLogger();
  log.Info("Pushing item to Memory with key: " + std::to_string(key));
  // Unlike BatchPushVariable, an empty value is stored here, as a present key of size 0.
  Guarded("PushItem", [&] { partitions_[hashed_index_name_].Put(key, value.data(), value.size()); });
  log.Info("Item successfully pushed to Memory");
}

void MemoryKeystore::BatchDeleteItems(const std::vector<uint64_t>& keys) {
  auto& log = EngineLogger();
  log.Info("Deleting " + std::to_string(keys.size()) + " items from Memory");
  // Returns before any lookup, so no warning about a missing index is logged.
  if (keys.empty()) {
    log.Warning("No keys provided for batch deletion");
    return;
  }
  Guarded("BatchDeleteItems", [&] {
    auto it = partitions_.find(hashed_index_name_);
    if (it == partitions_.end()) {
      log.Warning("Index name for hashed_index_name_ does not exist.");
    } else {
      for (uint64_t key : keys) it->second.Erase(key);
      // The partition is dropped once it is empty, so later reads find no partition. DeleteItem
      // does not do this.
      if (it->second.empty()) partitions_.erase(it);
    }
  });
  log.Info("Items successfully deleted from Memory");
}

void MemoryKeystore::DeleteItem(uint64_t key) {
  auto& log = EngineLogger();
  log.Info("Deleting item from Memory with key: " + std::to_string(key));
  Guarded("DeleteItem", [&] {
    Partition* partition = FindPartition();
    if (partition == nullptr) {
      log.Warning("Index name not found during DeleteItem");
      return;
    }
    partition->Erase(key);  // the partition stays, even when now empty
    log.Info("Item successfully deleted from Memory");
  });
}

std::vector<uint8_t> MemoryKeystore::GetItem(uint64_t key) {
  auto& log = EngineLogger();
  log.Info("Getting item from Memory");
  try {
    const Partition* partition = FindPartition();
    if (partition == nullptr) {
      log.Warning("Index name not found in MemoryKeystore");
      return {};
    }
    bool found = false;
    const ByteView value = partition->Find(key, &found);
    // Both an absent key and a stored empty value return an empty vector; the warning is the only
    // difference between them.
    if (!found) {
      log.Warning("Key not found in MemoryKeystore for index");
      return {};
    }
    log.Info("Item found in Memory");
    return std::vector<uint8_t>(value.data, value.data + value.size);
  } catch (const std::exception& e) {
    log.Error(std::string("Exception in GetItem: ") + e.what());
    // Rewrapped by hand instead of through Guarded, so this message differs from the other
    // operations' messages.
    throw std::runtime_error(std::string("Failed to retrieve item from MemoryKeystore: ") + e.what());
  }
}

Matrix<uint8_t> MemoryKeystore::BatchGetItems(const std::vector<uint64_t>& keys) {
  auto& log = EngineLogger();
  log.Info("Getting " + std::to_string(keys.size()) + " items from Memory");
  if (keys.empty()) {
    log.Warning("No keys provided for batch retrieval");
    return Matrix<uint8_t>();
  }
  return Guarded("BatchGetItems", [&] {
    Matrix<uint8_t> out(keys.size(), item_size_);  // zero rows stand for absent keys
    const Partition* partition = FindPartition();
    if (partition == nullptr) {
      log.Warning("Index not found in MemoryKeystore. Returning default values.");
      return out;
    }
    partition->FindEach(keys.data(), keys.size(), [&](size_t i, ByteView value) {
      // Any other length throws, including an empty value stored by PushItem. For example, with
      // item_size_ 8, a 5-byte value throws "Key k has unexpected value size: 5 (expected 8)",
      // which Guarded then rewraps.
      if (value.size != item_size_) {
        LogAndThrow("Key " + std::to_string(keys[i]) + " has unexpected value size: " +
                    std::to_string(value.size) + " (expected " + std::to_string(item_size_) + ")");
      }
      // Here value.size equals item_size_; when both are 0, the copy is skipped because an empty
      // value's data may be null.
      if (value.size != 0) std::memcpy(out.Row(i), value.data, value.size);
    });
    log.Info("Items successfully retrieved from Memory");
    return out;
  });
}

std::vector<std::vector<uint8_t>> MemoryKeystore::BatchGetVariable(const std::vector<uint64_t>& keys) {
  auto& log = EngineLogger();
  log.Info("Getting " + std::to_string(keys.size()) + " items from Memory");
  if (keys.empty()) {
    log.Warning("No keys provided for batch retrieval");
    return {};
  }
  return Guarded("BatchGetVariable", [&] {
    std::vector<std::vector<uint8_t>> out(keys.size());
    const Partition* partition = FindPartition();
    if (partition == nullptr) {
      log.Warning("Index not found in MemoryKeystore. Returning default empty vectors.");
      return out;
    }
    partition->FindEach(keys.data(), keys.size(),
                        [&](size_t i, ByteView value) { out[i].assign(value.data, value.data + value.size); });
    log.Info("Items successfully retrieved from Memory");
    return out;
  });
}

bool MemoryKeystore::ViewValues(const std::vector<uint64_t>& keys, std::vector<ByteView>& views) {
  // Sized to the keys first, so the views line up with keys by index and absent keys read size 0.
  views.assign(keys.size(), ByteView());
  const Partition* partition = FindPartition();
  if (partition == nullptr) {
    EngineLogger().Warning("Index not found in MemoryKeystore. Returning default empty vectors.");
    return false;
  }
  partition->FindEach(keys.data(), keys.size(), [&](size_t i, ByteView value) { views[i] = value; });
  return true;
}

void MemoryKeystore::BatchViewVariable(const std::vector<uint64_t>& keys, std::vector<uint8_t>& buffer,
                                       std::vector<ByteView>& views) {
  auto& log = EngineLogger();
  log.Info("Getting " + std::to_string(keys.size()) + " items from Memory");
  // Cleared on every call. The buffer is never filled, since the views point straight into the
  // table and stay valid only until its next change.
  buffer.clear();
  views.clear();
  if (keys.empty()) {
    log.Warning("No keys provided for batch retrieval");
    return;
  }
  Guarded("BatchViewVariable", [&] {
    try {
      // On false, views holds keys.size() empty views and the success line is skipped.
      if (!ViewValues(keys, views)) return;
    } catch (...) {
      // A failure leaves no partial set of views behind.
      views.clear();
      throw;
    }
    log.Info("Items successfully retrieved from Memory");
  });
}

// The name and the bytes are dropped.
void MemoryKeystore::PushConfigItem(const std::string&, const std::vector<uint8_t>&) {}

std::vector<uint8_t> MemoryKeystore::LoadConfigItem(const std::string&) {
  throw std::runtime_error("MemoryKeystore does not support PushConfigItem and LoadConfigItem yet");
}

bool MemoryKeystore::ConfigItemExists(const std::string&) { return false; }

void MemoryKeystore::DeleteIndex() {
  auto& log = EngineLogger();
  log.Info("Deleting index from Memory");
  Guarded("DeleteIndex", [&] {
    // erase returns the number of partitions removed, either 0 or 1.
    if (partitions_.erase(hashed_index_name_) == 0) {
      log.Warning("Cannot delete index. Index does not exist.");
      return;
    }
    log.Info("Index successfully deleted from Memory");
  });
}

void MemoryKeystore::ReserveEntries(uint64_t count) {
  // Creates the partition when it is missing, so a reservation made before the first push is kept
  // for that push.
  Guarded("ReserveEntries", [&] { partitions_[hashed_index_name_].Reserve(count); });
}

void MemoryKeystore::ReserveMore(uint64_t entries, uint64_t value_bytes) {
  try {
    // Only std::bad_alloc is swallowed. Any other exception reaches the caller unwrapped.
    partitions_[hashed_index_name_].ReserveMore(entries, value_bytes);
  } catch (const std::bad_alloc&) {
    // Only a hint: the pushes that follow grow the table as they go.
  }
}

// After BatchDeleteItems has removed an emptied partition, this reads 0 and brings back an empty
// partition.
uint64_t MemoryKeystore::GetItemCount() { return partitions_[hashed_index_name_].size(); }

}  // namespace tavrel_encrypted_index::internal::backing_store
