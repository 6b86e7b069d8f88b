// Test helper: a Keystore that forwards to another one and throws
// std::bad_alloc from the n-th call of a chosen method, as a store that runs
// out of memory would. A factory wraps the stores of one role this way.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "fake_keystore.h"

namespace tavrel::testing {

// Which call fails: the n-th (1-based) of `method` on the store of role
// `store`, counted from the moment it is set.
struct OutOfMemoryPlan {
  std::string store;
  std::string method;
  int countdown = 0;
};

class OutOfMemoryStore final : public Keystore, private backing_store::PlainSpeedHooks {
 public:
  OutOfMemoryStore(std::unique_ptr<Keystore> inner, std::shared_ptr<OutOfMemoryPlan> plan, std::string label)
      : PlainSpeedHooks(static_cast<Keystore&>(*this)),
        inner_(std::move(inner)),
        plan_(std::move(plan)),
        label_(std::move(label)) {}

  void BatchPushItems(const std::vector<uint64_t>& keys, const Matrix<uint8_t>& rows) override {
    Enter("BatchPushItems");
    inner_->BatchPushItems(keys, rows);
  }
  void BatchPushVariable(const std::vector<uint64_t>& keys, const std::vector<std::vector<uint8_t>>& values) override {
    Enter("BatchPushVariable");
    inner_->BatchPushVariable(keys, values);
  }
  void PushItem(uint64_t key, const std::vector<uint8_t>& value) override {
    Enter("PushItem");
    inner_->PushItem(key, value);
  }
  void BatchDeleteItems(const std::vector<uint64_t>& keys) override {
    Enter("BatchDeleteItems");
    inner_->BatchDeleteItems(keys);
  }
  void DeleteItem(uint64_t key) override {
    Enter("DeleteItem");
    inner_->DeleteItem(key);
  }
  std::vector<uint8_t> GetItem(uint64_t key) override {
    Enter("GetItem");
    return inner_->GetItem(key);
  }
  Matrix<uint8_t> BatchGetItems(const std::vector<uint64_t>& keys) override {
    Enter("BatchGetItems");
    return inner_->BatchGetItems(keys);
  }
  std::vector<std::vector<uint8_t>> BatchGetVariable(const std::vector<uint64_t>& keys) override {
    Enter("BatchGetVariable");
    return inner_->BatchGetVariable(keys);
  }
  void PushConfigItem(const std::string& name, const std::vector<uint8_t>& bytes) override {
    Enter("PushConfigItem");
    inner_->PushConfigItem(name, bytes);
  }
  std::vector<uint8_t> LoadConfigItem(const std::string& name) override {
    Enter("LoadConfigItem");
    return inner_->LoadConfigItem(name);
  }
  bool ConfigItemExists(const std::string& name) override {
    Enter("ConfigItemExists");
    return inner_->ConfigItemExists(name);
  }
  void DeleteIndex() override {
    Enter("DeleteIndex");
    inner_->DeleteIndex();
  }
  uint64_t GetItemCount() override {
    Enter("GetItemCount");
    return inner_->GetItemCount();
  }
  void SetItemSize(uint64_t size) override {
    Enter("SetItemSize");
    inner_->SetItemSize(size);
  }
  // The reads the hooks make go through the calls above, which may fail.
  backing_store::KeystoreSpeedHooks& SpeedHooks() override { return *this; }
  void ReserveMore(uint64_t entries, uint64_t value_bytes) override {
    inner_->SpeedHooks().ReserveMore(entries, value_bytes);
  }
  backing_store::KeystoreCapabilities Capabilities() const override {
    backing_store::KeystoreCapabilities can;
    can.writes_apart_in_process = inner_->SpeedHooks().Capabilities().writes_apart_in_process;
    return can;
  }

 private:
  // Only the store of the plan's role reads the countdown, so stores of
  // other roles may be called on other threads meanwhile.
  void Enter(const char* method) {
    if (plan_->store == label_ && plan_->method == method && plan_->countdown > 0 && --plan_->countdown == 0) {
      throw std::bad_alloc();
    }
  }

  std::unique_ptr<Keystore> inner_;
  std::shared_ptr<OutOfMemoryPlan> plan_;
  std::string label_;
};

// FakeStoreFactory's stores on `server`, each wrapped to follow `plan`.
inline backing_store::StoreFactory OutOfMemoryStoreFactory(std::shared_ptr<FakeServer> server,
                                                           std::shared_ptr<OutOfMemoryPlan> plan) {
  backing_store::StoreFactory fake = FakeStoreFactory(server);
  return [fake, plan](const DBConfig& config, const std::string& index_name, const uint64_t& index_hash,
                      const int& kind) -> std::unique_ptr<Keystore> {
    return std::make_unique<OutOfMemoryStore>(fake(config, index_name, index_hash, kind), plan, StoreLabel(kind));
  };
}

}  // namespace tavrel::testing
