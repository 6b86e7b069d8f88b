// Benchmark helper: a Keystore that forwards every call to the real store and,
// while its trace is on, records each item call: the store, what it did, how
// many keys and bytes, when it started and how long it took (and, when asked,
// the keys it was given).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "stores/keystore.h"

namespace tavrel::bench {

// One traced store call. Write calls get their byte count when recorded; read calls are recorded
// with 0 bytes, and SetBytes fills in the size once the result is known.
struct Call {
  // Index into KindName's table, copied from the store's kind_.
  int kind = 0;
  // Points at the string literal that the TracingStore method passed to Timed.
  const char* op = "";
  // Count of keys passed in, so a single-key call counts 1 and config, lock and delete-all calls
  // count 0.
  uint64_t keys = 0;
  uint64_t bytes = 0;
  double start = 0;  // seconds since the trace's epoch
  // Steady-clock time spent inside the forwarded call only, not waiting for the trace mutex.
  double seconds = 0;
  std::vector<uint64_t> key_list;  // with Trace::keep_keys
};

// Shared through shared_ptr by every TracingStore built with it. The caller flips `on` around the
// span it wants recorded and may clear `calls` between spans.
struct Trace {
  bool on = false;
  bool keep_keys = false;
  // Folded into Capabilities, where false turns off writes_alongside_others whatever the inner
  // store allows.
  bool writes_alongside = true;  // false: the stores write one at a time
  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  std::mutex mutex;  // stores may write from two threads at once
  std::vector<Call> calls;
};

// Sum of the value sizes; an empty list gives 0.
inline uint64_t Bytes(const std::vector<std::vector<uint8_t>>& values) {
  uint64_t bytes = 0;
  for (const auto& v : values) bytes += v.size();
  return bytes;
}

// For example, 2 gives "ITEMS"; -1 or 4 gives "?".
inline const char* KindName(int kind) {
  static const char* const names[] = {"INDEX", "CONFIG", "ITEMS", "DATA"};
  return kind >= 0 && kind < 4 ? names[kind] : "?";
}

// Forwards every call; while the trace is on, records each item call.
class TracingStore final : public backing_store::Keystore, private backing_store::PlainSpeedHooks {
 public:
  // Takes ownership of the inner store and shares the trace; kind is stamped on every Call this
  // store records.
  TracingStore(std::unique_ptr<backing_store::Keystore> inner, std::shared_ptr<Trace> trace, int kind)
      : PlainSpeedHooks(static_cast<Keystore&>(*this)), inner_(std::move(inner)), trace_(std::move(trace)), kind_(kind) {}

  void BatchPushItems(const std::vector<uint64_t>& k, const Matrix<uint8_t>& r) override {
    // Write sizes are known before the call, so they go to Timed directly.
    Timed("push", &k, r.data.size(), [&] { inner_->BatchPushItems(k, r); });
  }
  void BatchPushVariable(const std::vector<uint64_t>& k, const std::vector<std::vector<uint8_t>>& v) override {
    Timed("push", &k, Bytes(v), [&] { inner_->BatchPushVariable(k, v); });
  }
  void BatchReplaceVariable(const std::vector<uint64_t>& k, const std::vector<std::vector<uint8_t>>& v) override {
    Timed("replace", &k, Bytes(v), [&] { inner_->SpeedHooks().BatchReplaceVariable(k, v); });
  }
  void PushItem(uint64_t k, const std::vector<uint8_t>& v) override {
    const std::vector<uint64_t> one{k};
    Timed("push", &one, v.size(), [&] { inner_->PushItem(k, v); });
  }
  void BatchDeleteItems(const std::vector<uint64_t>& k) override {
    Timed("delete", &k, 0, [&] { inner_->BatchDeleteItems(k); });
  }
  void DeleteItem(uint64_t k) override {
    const std::vector<uint64_t> one{k};
    Timed("delete", &one, 0, [&] { inner_->DeleteItem(k); });
  }
  // The value's size is only known after the read, so Timed records 0 and SetBytes patches that
  // same entry.
  std::vector<uint8_t> GetItem(uint64_t k) override {
    std::vector<uint8_t> v;
    const std::vector<uint64_t> one{k};
    Timed("read", &one, 0, [&] { v = inner_->GetItem(k); });
    SetBytes(v.size());
    return v;
  }
  Matrix<uint8_t> BatchGetItems(const std::vector<uint64_t>& k) override {
    Matrix<uint8_t> m;
    Timed("read", &k, 0, [&] { m = inner_->BatchGetItems(k); });
    SetBytes(m.data.size());
    return m;
  }
  std::vector<std::vector<uint8_t>> BatchGetVariable(const std::vector<uint64_t>& k) override {
    std::vector<std::vector<uint8_t>> v;
    Timed("read", &k, 0, [&] { v = inner_->BatchGetVariable(k); });
    SetBytes(Bytes(v));
    return v;
  }
  void BatchGetVariableInto(const std::vector<uint64_t>& k, std::vector<uint8_t>& b,
                            std::vector<uint64_t>& o) override {
    Timed("read", &k, 0, [&] { inner_->SpeedHooks().BatchGetVariableInto(k, b, o); });
    SetBytes(b.size());
  }
  void BatchViewVariable(const std::vector<uint64_t>& k, std::vector<uint8_t>& b,
                         std::vector<ByteView>& v) override {
    Timed("read", &k, 0, [&] { inner_->SpeedHooks().BatchViewVariable(k, b, v); });
    uint64_t bytes = 0;
    // Bytes are counted as the sum of the views' sizes.
    for (const ByteView& view : v) bytes += view.size;
    SetBytes(bytes);
  }
  void BatchHasValues(const std::vector<uint64_t>& k, std::vector<uint8_t>& p) override {
    // Presence checks record keys and time but no bytes.
    Timed("presence", &k, 0, [&] { inner_->SpeedHooks().BatchHasValues(k, p); });
  }
  // Forwarded without timing, as are the reservation, existence, count, size, free-check and fence
  // calls below.
  std::unique_ptr<const backing_store::SharedReader> ReaderForThreads() const override {
    return inner_->SpeedHooks().ReaderForThreads();
  }
  void ReserveEntries(uint64_t count) override { inner_->SpeedHooks().ReserveEntries(count); }
  void ReserveMore(uint64_t entries, uint64_t bytes) override { inner_->SpeedHooks().ReserveMore(entries, bytes); }
  void PushConfigItem(const std::string& n, const std::vector<uint8_t>& b) override {
    Timed("config push", nullptr, b.size(), [&] { inner_->PushConfigItem(n, b); });
  }
  std::vector<uint8_t> LoadConfigItem(const std::string& n) override {
    std::vector<uint8_t> v;
    Timed("config read", nullptr, 0, [&] { v = inner_->LoadConfigItem(n); });
    SetBytes(v.size());
    return v;
  }
  bool ConfigItemExists(const std::string& n) override { return inner_->ConfigItemExists(n); }
  void DeleteIndex() override {
    Timed("delete all", nullptr, 0, [&] { inner_->DeleteIndex(); });
  }
  uint64_t GetItemCount() override { return inner_->GetItemCount(); }
  void SetItemSize(uint64_t s) override { inner_->SetItemSize(s); }
  void CheckFreeForNewIndex() override { inner_->CheckFreeForNewIndex(); }
  std::unique_ptr<backing_store::WriterLock> LockWriters(const std::string& n, std::chrono::milliseconds w) override {
    std::unique_ptr<backing_store::WriterLock> held;
    Timed("lock", nullptr, 0, [&] { held = inner_->LockWriters(n, w); });
    return held;
  }
  void FenceWrites(const backing_store::WriterLock* lock) override { inner_->FenceWrites(lock); }
  // Returns this wrapper rather than the inner store's hooks, so calls made through speed hooks
  // are still traced.
  backing_store::KeystoreSpeedHooks& SpeedHooks() override { return *this; }
  backing_store::KeystoreCapabilities Capabilities() const override {
    const backing_store::KeystoreCapabilities inner = inner_->SpeedHooks().Capabilities();
    backing_store::KeystoreCapabilities can;
    can.views_in_place = inner.views_in_place;
    can.reads_alongside_others = inner.reads_alongside_others;
    // Both must allow it: with writes_alongside false the wrapper reports no concurrent writes
    // even if the inner store supports them.
    can.writes_alongside_others = trace_->writes_alongside && inner.writes_alongside_others;
    return can;
  }

 private:
  template <typename F>
  void Timed(const char* op, const std::vector<uint64_t>* keys, uint64_t bytes, F&& f) {
    // With the trace off, the call runs with no clock reads and no locking.
    if (!trace_->on) {
      f();
      return;
    }
    using std::chrono::duration;
    const auto start = std::chrono::steady_clock::now();
    f();
    const auto end = std::chrono::steady_clock::now();
    // The lock is taken after timing, so contention on the mutex is not charged to the call.
    std::lock_guard<std::mutex> lock(trace_->mutex);
    Call call{kind_, op, keys != nullptr ? keys->size() : 0, bytes, duration<double>(start - trace_->epoch).count(),
              duration<double>(end - start).count(), {}};
    // Keys are copied only when asked, since large batch reads would otherwise copy every key
    // list.
    if (trace_->keep_keys && keys != nullptr) call.key_list = *keys;
    // Remembered per thread, so that this thread's SetBytes updates its own entry even if another
    // store appended calls meanwhile.
    last_call_ = trace_->calls.size();
    trace_->calls.push_back(std::move(call));
  }
  // Sets the bytes of the call this thread recorded last: two stores' reads
  // may run at once, each on a thread of its own.
  void SetBytes(uint64_t bytes) {
    if (!trace_->on) return;
    std::lock_guard<std::mutex> lock(trace_->mutex);
    // Skips the update if the trace's calls were cleared since this thread last recorded, or if it
    // never recorded (SIZE_MAX).
    if (last_call_ < trace_->calls.size()) trace_->calls[last_call_].bytes = bytes;
  }

  // A single slot per thread, shared by all TracingStore instances; this is enough because each
  // method calls SetBytes right after its own Timed.
  inline static thread_local size_t last_call_ = SIZE_MAX;

  std::unique_ptr<backing_store::Keystore> inner_;
  std::shared_ptr<Trace> trace_;
  int kind_;
};

}  // namespace tavrel::bench
