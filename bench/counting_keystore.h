// Benchmark helper: a Keystore that forwards every call to the real store and
// counts the item reads and writes (for a server-backed store, the exchanges
// with the server that items cost).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stores/keystore.h"

namespace tavrel {

// Forwards every call and counts the item reads and writes; with
// `without_lock` it hides the store's writer lock (as a store one process
// holds alone would).
class CountingStore final : public backing_store::Keystore, private backing_store::PlainSpeedHooks {
 public:
  // `calls` is a shared atomic, so several wrapped stores and threads can add to one count that
  // the caller reads. PlainSpeedHooks is handed this object as its Keystore.
  CountingStore(std::unique_ptr<backing_store::Keystore> inner, std::shared_ptr<std::atomic<uint64_t>> calls,
                bool without_lock = false)
      : PlainSpeedHooks(static_cast<Keystore&>(*this)),
        inner_(std::move(inner)),
        calls_(std::move(calls)),
        without_lock_(without_lock) {}
  // Each item write or read counts one, however many keys it carries: BatchPushItems of 1,000 keys
  // adds 1, just as PushItem of one key does.
  void BatchPushItems(const std::vector<uint64_t>& k, const Matrix<uint8_t>& r) override {
    ++*calls_;
    inner_->BatchPushItems(k, r);
  }
  void BatchPushVariable(const std::vector<uint64_t>& k, const std::vector<std::vector<uint8_t>>& v) override {
    ++*calls_;
    inner_->BatchPushVariable(k, v);
  }
  // Reaches the inner store through its SpeedHooks, so the store's own replace runs, and it still
  // counts as one call.
  void BatchReplaceVariable(const std::vector<uint64_t>& k, const std::vector<std::vector<uint8_t>>& v) override {
    ++*calls_;
    inner_->SpeedHooks().BatchReplaceVariable(k, v);
  }
  void PushItem(uint64_t k, const std::vector<uint8_t>& v) override {
    ++*calls_;
    inner_->PushItem(k, v);
  }
  // Deletes count the same as writes.
  void BatchDeleteItems(const std::vector<uint64_t>& k) override {
    ++*calls_;
    inner_->BatchDeleteItems(k);
  }
  void DeleteItem(uint64_t k) override {
    ++*calls_;
    inner_->DeleteItem(k);
  }
  // Single-key reads count the same as batch reads.
  std::vector<uint8_t> GetItem(uint64_t k) override {
    ++*calls_;
    return inner_->GetItem(k);
  }
  Matrix<uint8_t> BatchGetItems(const std::vector<uint64_t>& k) override {
    ++*calls_;
    return inner_->BatchGetItems(k);
  }
  std::vector<std::vector<uint8_t>> BatchGetVariable(const std::vector<uint64_t>& k) override {
    ++*calls_;
    return inner_->BatchGetVariable(k);
  }
  // The store's own batch reads and in-process views, as the engine meets
  // them without this wrapper.
  void BatchGetVariableInto(const std::vector<uint64_t>& k, std::vector<uint8_t>& b,
                            std::vector<uint64_t>& o) override {
    ++*calls_;
    inner_->SpeedHooks().BatchGetVariableInto(k, b, o);
  }
  void BatchViewVariable(const std::vector<uint64_t>& k, std::vector<uint8_t>& b,
                         std::vector<ByteView>& v) override {
    ++*calls_;
    inner_->SpeedHooks().BatchViewVariable(k, b, v);
  }
  // Presence checks count as reads too.
  void BatchHasValues(const std::vector<uint64_t>& k, std::vector<uint8_t>& p) override {
    ++*calls_;
    inner_->SpeedHooks().BatchHasValues(k, p);
  }
  // Not counted. Reads made through the returned reader go straight to the inner store's hooks, so
  // they never reach the counter.
  std::unique_ptr<const backing_store::SharedReader> ReaderForThreads() const override {
    return inner_->SpeedHooks().ReaderForThreads();
  }
  // Reserving, config, index and size calls from here down are forwarded without counting; only
  // item traffic is counted.
  void ReserveEntries(uint64_t count) override { inner_->SpeedHooks().ReserveEntries(count); }
  void PushConfigItem(const std::string& n, const std::vector<uint8_t>& b) override { inner_->PushConfigItem(n, b); }
  std::vector<uint8_t> LoadConfigItem(const std::string& n) override { return inner_->LoadConfigItem(n); }
  bool ConfigItemExists(const std::string& n) override { return inner_->ConfigItemExists(n); }
  void DeleteIndex() override { inner_->DeleteIndex(); }
  uint64_t GetItemCount() override { return inner_->GetItemCount(); }
  void SetItemSize(uint64_t s) override { inner_->SetItemSize(s); }
  void CheckFreeForNewIndex() override { inner_->CheckFreeForNewIndex(); }
  // With without_lock_ no lock is taken, and the caller gets nullptr instead of a lock.
  std::unique_ptr<backing_store::WriterLock> LockWriters(const std::string& n, std::chrono::milliseconds w) override {
    return without_lock_ ? nullptr : inner_->LockWriters(n, w);
  }
  void FenceWrites(const backing_store::WriterLock* lock) override { inner_->FenceWrites(lock); }
  // Returns this object, so a caller that goes through the hooks still hits the counting overrides
  // above.
  backing_store::KeystoreSpeedHooks& SpeedHooks() override { return *this; }
  // Copies only the three view and sharing flags from the inner store; any other capability keeps
  // its default here.
  backing_store::KeystoreCapabilities Capabilities() const override {
    const backing_store::KeystoreCapabilities inner = inner_->SpeedHooks().Capabilities();
    backing_store::KeystoreCapabilities can;
    can.views_in_place = inner.views_in_place;
    can.reads_alongside_others = inner.reads_alongside_others;
    can.writes_alongside_others = inner.writes_alongside_others;
    return can;
  }

 private:
  // Owned store that every call is forwarded to.
  std::unique_ptr<backing_store::Keystore> inner_;
  // Shared with the caller; incremented once per counted call.
  std::shared_ptr<std::atomic<uint64_t>> calls_;
  // Fixed at construction; decides what LockWriters returns.
  bool without_lock_;
};

}  // namespace tavrel
