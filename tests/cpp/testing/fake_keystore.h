// Test helper: an in-memory Keystore whose data lives in a shared FakeServer,
// so that it outlives the store objects (like a database server) and keeps
// config items. The server records every call in order and can fail the
// n-th call of a chosen method, to drive error paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "stores/backing_store_factory.h"
#include "stores/config_entries.h"
#include "stores/keystore.h"

namespace tavrel::testing {

using backing_store::Keystore;

struct StoreCall {
  std::string store;   // "INDEX", "CONFIG", "ITEMS" or "DATA"
  std::string method;  // e.g. "BatchPushVariable"
  size_t count;        // keys (or values) in the request; 1 for single-key calls
  std::string Name() const { return store + "." + method; }
};

class FakeServer {
 public:
  using Partition = std::map<uint64_t, std::vector<uint8_t>>;

  std::map<uint64_t, Partition> partitions;
  std::map<std::string, std::vector<uint8_t>> config_items;
  std::vector<StoreCall> calls;
  std::map<std::string, uint64_t> partition_of;  // store label -> partition id, set by the factory
  std::vector<std::string> built;                // store labels in the order the factory built them
  std::set<std::string> stuck;                   // stores whose DeleteIndex removes nothing

  // Fails the n-th (1-based) call of `method`, counted on `store` only when
  // a store label is given, with std::runtime_error "injected failure".
  void FailNth(const std::string& method, int n, const std::string& store = "") {
    fault_method_ = method;
    fault_store_ = store;
    fault_countdown_ = n;
  }

  // From the n-th (1-based) call of `method` on (counted on `store` only
  // when a store label is given), every call fails with std::runtime_error
  // "server down" until `down` is cleared: a server that went away.
  void GoDownAt(const std::string& method, int n, const std::string& store = "") {
    down_method_ = method;
    down_store_ = store;
    down_countdown_ = n;
  }
  bool down = false;

  // With `locking` on, the INDEX store hands out writer locks (else none, as
  // an in-process store); a held lock reports `lost_lock` as its
  // LostMessage: a non-empty text plays a lock another process took over.
  bool locking = false;
  std::string lost_lock;
  // The lock each store was last fenced by (FenceWrites), by store label;
  // not recorded among the calls.
  std::map<std::string, const backing_store::WriterLock*> fenced;

  // With `reads_alongside` on, every store says its reads may run beside
  // another store's (on another thread), as a store behind a connection of
  // its own does; calls are then recorded in the order they begin.
  bool reads_alongside = false;

  // Names of the recorded calls ("INDEX.GetItem", ...), optionally only those
  // of one method.
  std::vector<std::string> CallNames(const std::string& method = "") const {
    std::vector<std::string> out;
    for (const auto& call : calls) {
      if (method.empty() || call.method == method) out.push_back(call.Name());
    }
    return out;
  }

  Partition& Of(const std::string& store) { return partitions[partition_of.at(store)]; }

  // Records the call and throws when it is the one chosen to fail.
  void Enter(const std::string& store, const std::string& method, size_t count) {
    const std::lock_guard<std::mutex> lock(enter_mutex_);
    calls.push_back({store, method, count});
    if (down_countdown_ > 0 && method == down_method_ && (down_store_.empty() || down_store_ == store)) {
      if (--down_countdown_ == 0) down = true;
    }
    if (down) throw std::runtime_error("server down");
    if (fault_countdown_ > 0 && method == fault_method_ && (fault_store_.empty() || fault_store_ == store)) {
      if (--fault_countdown_ == 0) throw std::runtime_error("injected failure");
    }
  }

 private:
  std::mutex enter_mutex_;  // two stores' reads may enter at once
  std::string fault_method_;
  std::string fault_store_;
  int fault_countdown_ = 0;
  std::string down_method_;
  std::string down_store_;
  int down_countdown_ = 0;
};

class FakeWriterLock final : public backing_store::WriterLock {
 public:
  explicit FakeWriterLock(std::shared_ptr<FakeServer> server) : server_(std::move(server)) {}
  std::string LostMessage() const override { return server_->lost_lock; }

 private:
  std::shared_ptr<FakeServer> server_;
};

class FakeKeystore final : public Keystore {
 public:
  FakeKeystore(std::shared_ptr<FakeServer> server, std::string label, uint64_t partition, std::string index_name)
      : server_(std::move(server)), label_(std::move(label)), partition_(partition),
        index_name_(std::move(index_name)) {}

  void BatchPushItems(const std::vector<uint64_t>& keys, const Matrix<uint8_t>& rows) override {
    Enter("BatchPushItems", keys.size());
    if (keys.empty() || rows.rows != keys.size() || rows.cols != item_size_) {
      throw std::invalid_argument("bad BatchPushItems request");
    }
    for (size_t i = 0; i < keys.size(); ++i) Mine()[keys[i]].assign(rows.Row(i), rows.Row(i) + rows.cols);
  }
  void BatchPushVariable(const std::vector<uint64_t>& keys, const std::vector<std::vector<uint8_t>>& values) override {
    Enter("BatchPushVariable", keys.size());
    if (keys.empty()) throw std::invalid_argument("No keys provided for batch insertion");
    if (keys.size() != values.size()) throw std::invalid_argument("Mismatch between number of keys and batch size");
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!values[i].empty()) Mine()[keys[i]] = values[i];
    }
  }
  void PushItem(uint64_t key, const std::vector<uint8_t>& value) override {
    Enter("PushItem", 1);
    Mine()[key] = value;
  }
  void BatchDeleteItems(const std::vector<uint64_t>& keys) override {
    Enter("BatchDeleteItems", keys.size());
    auto it = server_->partitions.find(partition_);
    if (it == server_->partitions.end()) return;
    for (uint64_t key : keys) it->second.erase(key);
  }
  void DeleteItem(uint64_t key) override {
    Enter("DeleteItem", 1);
    auto it = server_->partitions.find(partition_);
    if (it != server_->partitions.end()) it->second.erase(key);
  }
  std::vector<uint8_t> GetItem(uint64_t key) override {
    Enter("GetItem", 1);
    const std::vector<uint8_t>* value = Find(key);
    return value == nullptr ? std::vector<uint8_t>() : *value;
  }
  Matrix<uint8_t> BatchGetItems(const std::vector<uint64_t>& keys) override {
    Enter("BatchGetItems", keys.size());
    if (keys.empty()) return Matrix<uint8_t>();
    Matrix<uint8_t> out(keys.size(), item_size_);
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::vector<uint8_t>* value = Find(keys[i]);
      if (value == nullptr) continue;
      if (value->size() != item_size_) throw std::runtime_error("stored value of another width");
      std::copy(value->begin(), value->end(), out.Row(i));
    }
    return out;
  }
  std::vector<std::vector<uint8_t>> BatchGetVariable(const std::vector<uint64_t>& keys) override {
    Enter("BatchGetVariable", keys.size());
    std::vector<std::vector<uint8_t>> out(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::vector<uint8_t>* value = Find(keys[i]);
      if (value != nullptr) out[i] = *value;
    }
    return out;
  }
  void PushConfigItem(const std::string& name, const std::vector<uint8_t>& bytes) override {
    Enter("PushConfigItem", 1);
    server_->config_items[name] = bytes;
  }
  std::vector<uint8_t> LoadConfigItem(const std::string& name) override {
    Enter("LoadConfigItem", 1);
    auto it = server_->config_items.find(name);
    if (it == server_->config_items.end()) throw std::runtime_error("Config item not found: " + name);
    return it->second;
  }
  bool ConfigItemExists(const std::string& name) override {
    Enter("ConfigItemExists", 1);
    return server_->config_items.count(name) != 0;
  }
  // Like a server-backed store: a CONFIG store also drops the index's
  // config items.
  void DeleteIndex() override {
    Enter("DeleteIndex", 0);
    if (server_->stuck.count(label_) != 0) return;
    server_->partitions.erase(partition_);
    if (label_ == "CONFIG") {
      for (const std::string& name : backing_store::ConfigEntryNames(index_name_)) server_->config_items.erase(name);
    }
  }
  uint64_t GetItemCount() override {
    Enter("GetItemCount", 0);
    auto it = server_->partitions.find(partition_);
    return it == server_->partitions.end() ? 0 : it->second.size();
  }
  void SetItemSize(uint64_t size) override {
    Enter("SetItemSize", 1);
    item_size_ = size;
  }
  std::unique_ptr<backing_store::WriterLock> LockWriters(const std::string&, std::chrono::milliseconds) override {
    if (!server_->locking || label_ != "INDEX") return nullptr;
    return std::make_unique<FakeWriterLock>(server_);
  }
  void FenceWrites(const backing_store::WriterLock* lock) override { server_->fenced[label_] = lock; }
  backing_store::KeystoreSpeedHooks& SpeedHooks() override { return hooks_; }

 private:
  // The plain hooks, with reads beside others' when the server says so.
  class Hooks final : public backing_store::PlainSpeedHooks {
   public:
    Hooks(Keystore& store, const FakeServer& server) : PlainSpeedHooks(store), server_(server) {}
    backing_store::KeystoreCapabilities Capabilities() const override {
      backing_store::KeystoreCapabilities can;
      can.reads_alongside_others = server_.reads_alongside;
      return can;
    }

   private:
    const FakeServer& server_;
  };

  // Writes create the partition; reads never do.
  FakeServer::Partition& Mine() { return server_->partitions[partition_]; }
  const std::vector<uint8_t>* Find(uint64_t key) const {
    auto part = server_->partitions.find(partition_);
    if (part == server_->partitions.end()) return nullptr;
    auto it = part->second.find(key);
    return it == part->second.end() ? nullptr : &it->second;
  }
  void Enter(const char* method, size_t count) { server_->Enter(label_, method, count); }

  std::shared_ptr<FakeServer> server_;
  std::string label_;
  uint64_t partition_;
  std::string index_name_;
  uint64_t item_size_ = 8;
  Hooks hooks_{*this, *server_};
};

inline const char* StoreLabel(int kind) {
  switch (kind) {
    case 0: return "INDEX";
    case 1: return "CONFIG";
    case 2: return "ITEMS";
    default: return "DATA";
  }
}

// A factory that builds FakeKeystores over `server`, recording each store's
// partition id under its label.
inline backing_store::StoreFactory FakeStoreFactory(std::shared_ptr<FakeServer> server) {
  return [server](const DBConfig&, const std::string& index_name, const uint64_t& index_hash,
                  const int& kind) -> std::unique_ptr<Keystore> {
    const std::string label = StoreLabel(kind);
    const uint64_t partition = backing_store::PartitionId(index_hash, kind);
    server->partition_of[label] = partition;
    server->built.push_back(label);
    return std::make_unique<FakeKeystore>(server, label, partition, index_name);
  };
}

}  // namespace tavrel::testing
