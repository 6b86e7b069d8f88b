// The backing-store interface: the one boundary between the storage engine
// and whatever holds an index's bytes.
//
// A store offers two things:
//  - byte values under unsigned 64-bit keys inside one partition, the store's
//    partition id (index hash + store kind, modulo 2^64); every item
//    operation reads and writes only that partition;
//  - named config items (plain-text names, byte values), meaningful on a
//    store of the CONFIG kind.
//
// Stores never see item ids, list ids or plaintext: keys arrive already
// derived and values already encrypted or masked by the engine.
//
// Thread safety: none. One store object is used by one thread at a time, and
// never from inside a parallel region. Separate store objects share nothing.
//
// Failures are exceptions: std::invalid_argument for a malformed request
// (no keys, mismatched counts, wrong widths), std::runtime_error for a store
// that cannot do what was asked (connection, server, corrupt stored value).
// A key that is absent is never an error for a read: reads report it as an
// empty value (or a zero row), so "not found" never reads like "corrupted".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_view.h"
#include "core/matrix.h"

namespace tavrel_encrypted_index::internal::backing_store {

using tavrel::ByteView;

// The role of a store within an index; added to the index hash to give the
// store's partition id.
enum class BackingStoreKind : int32_t { INDEX = 0, CONFIG = 1, ITEMS = 2, DATA = 3 };

// Partition id of a store: index hash + kind, wrapping modulo 2^64 (the kind
// is widened as a signed value).
inline uint64_t PartitionId(uint64_t index_hash, int kind) {
  return index_hash + static_cast<uint64_t>(static_cast<int64_t>(kind));
}

class RedisLockKeeper;
struct PgLockHold;

// What a writer lock lends the stores it fences (FenceWrites), one field
// per kind of store that can tie its writes to a lock: a lock fills its own
// kind's, and a store takes its own kind's, so a lock of another kind of
// store leaves it unfenced.
struct WriteFences {
  std::shared_ptr<RedisLockKeeper> redis;  // redis/redis_writer_lock.h
  std::shared_ptr<PgLockHold> postgres;    // postgres/postgres_writer_lock.h
};

// An index's exclusive writer lock across processes, held from before a change
// reads the list counters until after it has written them back. Destroying the
// object releases the lock; it never throws.
class WriterLock {
 public:
  explicit WriterLock(WriteFences fences = {}) : fences_(std::move(fences)) {}
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  virtual ~WriterLock() = default;
  // Empty while the lock is this process's; once it is known lost (another
  // process may hold it now), the message that says so and names the index.
  virtual std::string LostMessage() const { return std::string(); }
  // What the lock lends the stores it fences.
  const WriteFences& fences() const { return fences_; }

 private:
  WriteFences fences_;
};

// Lookups that several threads may run at once, offered by a store that
// keeps its values in this process. A reader stays valid while its store
// lives and nothing changes the store; it logs nothing.
class SharedReader {
 public:
  SharedReader() = default;
  SharedReader(const SharedReader&) = delete;
  SharedReader& operator=(const SharedReader&) = delete;
  virtual ~SharedReader() = default;

  // For i in [0, n): views[i] shows the value of keys[i] where the store
  // keeps it; an absent key gives null data (a stored empty value does not).
  virtual void ViewEach(const uint64_t* keys, size_t n, ByteView* views) const noexcept = 0;

  // The store's item size when the reader was made (BatchGetItems's width).
  virtual uint64_t item_size() const noexcept = 0;
};

class Keystore;

// What a store can do beyond its contract, for callers that choose a faster
// path by it. A store that says nothing has none of these.
struct KeystoreCapabilities {
  // BatchViewVariable answers with views into the store's own memory, so
  // that a caller holds no copy however many values it views.
  bool views_in_place = false;
  // Writes of this store object and of another store object of the same
  // kind may run at the same time, on two threads, and gain by it: each
  // holds a connection of its own, shares nothing else unguarded, and the
  // server works on both at once.
  bool writes_alongside_others = false;
  // Reads of this store object and of another store object of the same
  // kind may run at the same time, on two threads: each holds a connection
  // of its own and shares nothing else unguarded, so that one store's read
  // waits on its server while the other's reply is taken in.
  bool reads_alongside_others = false;
  // This store object keeps its values in this process and shares nothing
  // with any other store object, so that two threads may each write one of
  // two such stores at the same time (a store behind a connection says no).
  bool writes_apart_in_process = false;
};

// A store's optional faster paths, grouped behind one value
// (Keystore::SpeedHooks): none is part of what a new store must write.
// Each gives what its plain form in PlainSpeedHooks gives, which answers
// through the store's contract methods; a store overrides the ones it can
// serve faster. Thread rules are the store's.
class KeystoreSpeedHooks {
 public:
  KeystoreSpeedHooks() = default;
  KeystoreSpeedHooks(const KeystoreSpeedHooks&) = delete;
  KeystoreSpeedHooks& operator=(const KeystoreSpeedHooks&) = delete;
  virtual ~KeystoreSpeedHooks() = default;

  virtual KeystoreCapabilities Capabilities() const = 0;

  // BatchPushVariable for keys the caller expects to be stored already: a
  // store whose writes of new keys take another path than replacements
  // goes straight to the replacing one. A key that is not stored is added
  // all the same.
  virtual void BatchReplaceVariable(const std::vector<uint64_t>& keys,
                                    const std::vector<std::vector<uint8_t>>& values) = 0;

  // BatchGetVariable into one buffer, without a vector per value: `bytes`
  // receives the values one after another in key order and `offsets` gets
  // keys.size() + 1 entries, value i being bytes[offsets[i], offsets[i + 1])
  // (an absent key: an empty span). Both are replaced, never appended to;
  // no keys: no bytes and offsets {0}. Fails as BatchGetVariable does, and
  // std::runtime_error when the store answers another number of values than
  // keys; after a failure neither output holds a value.
  virtual void BatchGetVariableInto(const std::vector<uint64_t>& keys, std::vector<uint8_t>& bytes,
                                    std::vector<uint64_t>& offsets) = 0;

  // BatchGetVariableInto without the copy where a store can avoid it:
  // views[i] shows key i's value (an absent key: size 0). A store that keeps
  // its values in this process (views_in_place) points into its own memory,
  // and those views are valid until the next call that changes the store;
  // any other store reads the values into `buffer` as BatchGetVariableInto
  // does and points into it. Both outputs are replaced. Fails as
  // BatchGetVariableInto; after a failure `views` is empty.
  virtual void BatchViewVariable(const std::vector<uint64_t>& keys, std::vector<uint8_t>& buffer,
                                 std::vector<ByteView>& views) = 0;

  // Whether each key holds a value, told without reading the values where
  // the store can: present[i] becomes 1 when keys[i] holds a value of at
  // least one byte (one that BatchGetVariable reads as not empty), else 0.
  // Replaced, never appended to; no keys: empty. Fails as BatchGetVariable;
  // after a failure `present` is empty.
  virtual void BatchHasValues(const std::vector<uint64_t>& keys, std::vector<uint8_t>& present) = 0;

  // The exception to "never from inside a parallel region": a reader whose
  // lookups threads may run at once (see SharedReader), or nullptr when the
  // store offers none (a store behind a connection never does).
  virtual std::unique_ptr<const SharedReader> ReaderForThreads() const = 0;

  // A hint that about `count` entries are about to be stored in the
  // partition, for stores that size their tables up front. Changes nothing
  // a caller can read.
  virtual void ReserveEntries(uint64_t count) = 0;
  // A hint that about `entries` more entries, holding about `value_bytes`
  // bytes of values in all, are about to be stored in the partition, for
  // stores that prepare their memory up front. Changes nothing a caller can
  // read.
  virtual void ReserveMore(uint64_t entries, uint64_t value_bytes) = 0;
};

// Every hook in its plain form, answered by `store`'s contract methods: no
// capability, no reader for threads, hints ignored. A store that serves some
// hooks faster derives from it and overrides those.
class PlainSpeedHooks : public KeystoreSpeedHooks {
 public:
  explicit PlainSpeedHooks(Keystore& store) : store_(store) {}

  KeystoreCapabilities Capabilities() const override { return KeystoreCapabilities(); }
  void BatchReplaceVariable(const std::vector<uint64_t>& keys,
                            const std::vector<std::vector<uint8_t>>& values) override;
  void BatchGetVariableInto(const std::vector<uint64_t>& keys, std::vector<uint8_t>& bytes,
                            std::vector<uint64_t>& offsets) override;
  void BatchViewVariable(const std::vector<uint64_t>& keys, std::vector<uint8_t>& buffer,
                         std::vector<ByteView>& views) override;
  void BatchHasValues(const std::vector<uint64_t>& keys, std::vector<uint8_t>& present) override;
  std::unique_ptr<const SharedReader> ReaderForThreads() const override { return nullptr; }
  void ReserveEntries(uint64_t /*count*/) override {}
  void ReserveMore(uint64_t /*entries*/, uint64_t /*value_bytes*/) override {}

 private:
  Keystore& store_;
};

class Keystore {
 public:
  Keystore() = default;
  Keystore(const Keystore&) = delete;
  Keystore& operator=(const Keystore&) = delete;

  // Releases the store's resource (maps, connection). Stored data of a
  // server-backed store stays on the server. Never throws.
  virtual ~Keystore() = default;

  // Stores rows.Row(i) under keys[i], replacing any earlier value.
  // Requires a non-empty key list, one row per key and rows of exactly the
  // store's item size; otherwise std::invalid_argument and nothing is stored.
  virtual void BatchPushItems(const std::vector<uint64_t>& keys, const tavrel::Matrix<uint8_t>& rows) = 0;

  // Stores values[i] under keys[i], replacing any earlier value; a later
  // duplicate key wins. An empty value is skipped: whatever the key held
  // remains. Requires a non-empty key list and one value per key, else
  // std::invalid_argument before anything is stored.
  virtual void BatchPushVariable(const std::vector<uint64_t>& keys,
                                 const std::vector<std::vector<uint8_t>>& values) = 0;

  // Stores one value (an empty one too), replacing any earlier value.
  virtual void PushItem(uint64_t key, const std::vector<uint8_t>& value) = 0;

  // Removes the keys from the partition. Absent keys are ignored; an empty
  // key list changes nothing.
  virtual void BatchDeleteItems(const std::vector<uint64_t>& keys) = 0;

  // Removes one key. It is not an error if the key did not exist.
  virtual void DeleteItem(uint64_t key) = 0;

  // The stored value, or an empty vector when the key or the whole
  // partition is absent.
  virtual std::vector<uint8_t> GetItem(uint64_t key) = 0;

  // One row per key, in key order, item-size columns: the stored value, or
  // item-size zero bytes when the key is absent. No keys: a 0 x 0 matrix.
  // A stored value of another width is a failure, never a silent truncation
  // (except in the PostgreSQL store, whose item tables other programs share:
  // it cuts or zero-pads such a value; see postgres_keystore.h).
  virtual tavrel::Matrix<uint8_t> BatchGetItems(const std::vector<uint64_t>& keys) = 0;

  // One entry per key, in key order: the stored bytes, or an empty entry
  // when the key is absent. No keys: no entries.
  virtual std::vector<std::vector<uint8_t>> BatchGetVariable(const std::vector<uint64_t>& keys) = 0;

  // Stores a named config item, replacing an earlier one of that name.
  // A store that keeps no config items ignores the call.
  virtual void PushConfigItem(const std::string& name, const std::vector<uint8_t>& bytes) = 0;

  // The named config item. An absent name is an error (exception).
  virtual std::vector<uint8_t> LoadConfigItem(const std::string& name) = 0;

  // Whether the named config item is stored.
  virtual bool ConfigItemExists(const std::string& name) = 0;

  // Removes every entry of the partition. What happens to config items on a
  // CONFIG store is each store's own (see its header).
  virtual void DeleteIndex() = 0;

  // The number of entries in the partition; config items are not counted.
  virtual uint64_t GetItemCount() = 0;

  // Sets the fixed value width of BatchPushItems and BatchGetItems (8 at
  // construction).
  virtual void SetItemSize(uint64_t size) = 0;

  // Called on the INDEX store when a new index is created, before anything
  // of it is written: refuses (std::runtime_error) a store whose place is
  // already taken by another index. Stores whose partitions never collide
  // have nothing to check.
  virtual void CheckFreeForNewIndex() {}

  // Takes the writer lock of the index this (INDEX) store belongs to, waiting
  // at most `wait`; index_name only names the index in messages. A store that
  // one process holds alone needs no lock and returns nullptr. When the wait
  // runs out: std::runtime_error naming the index, and nothing is written.
  virtual std::unique_ptr<WriterLock> LockWriters(const std::string& index_name,
                                                  std::chrono::milliseconds wait) {
    (void)index_name;
    (void)wait;
    return nullptr;
  }

  // Called on each store of an index once `lock` (from LockWriters of its
  // INDEX store) is held: a store that can tie its writes to the lock
  // (through its kind's field of lock->fences()) accepts them only while the
  // lock is this writer's, and once it is lost fails every write
  // (std::runtime_error) without writing. nullptr, or a lock of another kind
  // of store: writes go on unfenced. By default nothing is fenced.
  virtual void FenceWrites(const WriterLock* lock) { (void)lock; }

  // The store's optional faster paths and what it can do beyond the
  // contract (see KeystoreSpeedHooks); by default the plain ones, answered
  // by the methods above. Valid while the store lives.
  virtual KeystoreSpeedHooks& SpeedHooks() { return plain_hooks_; }

 private:
  PlainSpeedHooks plain_hooks_{*this};
};

inline void PlainSpeedHooks::BatchReplaceVariable(const std::vector<uint64_t>& keys,
                                                  const std::vector<std::vector<uint8_t>>& values) {
  store_.BatchPushVariable(keys, values);
}

inline void PlainSpeedHooks::BatchGetVariableInto(const std::vector<uint64_t>& keys, std::vector<uint8_t>& bytes,
                                                  std::vector<uint64_t>& offsets) {
  bytes.clear();
  offsets.assign(1, 0);
  if (keys.empty()) return;
  const std::vector<std::vector<uint8_t>> values = store_.BatchGetVariable(keys);
  if (values.size() != keys.size()) {
    throw std::runtime_error("The backing store returned " + std::to_string(values.size()) + " values for " +
                             std::to_string(keys.size()) + " keys");
  }
  uint64_t total = 0;
  for (const std::vector<uint8_t>& value : values) total += value.size();
  bytes.reserve(total);
  offsets.reserve(values.size() + 1);
  for (const std::vector<uint8_t>& value : values) {
    bytes.insert(bytes.end(), value.begin(), value.end());
    offsets.push_back(bytes.size());
  }
}

inline void PlainSpeedHooks::BatchViewVariable(const std::vector<uint64_t>& keys, std::vector<uint8_t>& buffer,
                                               std::vector<ByteView>& views) {
  views.clear();
  std::vector<uint64_t> offsets;
  BatchGetVariableInto(keys, buffer, offsets);  // a store's own where it has one
  if (offsets.size() != keys.size() + 1) {
    throw std::runtime_error("The backing store returned " + std::to_string(offsets.size()) + " offsets for " +
                             std::to_string(keys.size()) + " keys");
  }
  views.resize(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) views[i] = {buffer.data() + offsets[i], offsets[i + 1] - offsets[i]};
}

inline void PlainSpeedHooks::BatchHasValues(const std::vector<uint64_t>& keys, std::vector<uint8_t>& present) {
  present.clear();
  if (keys.empty()) return;
  const std::vector<std::vector<uint8_t>> values = store_.BatchGetVariable(keys);
  if (values.size() != keys.size()) {
    throw std::runtime_error("The backing store returned " + std::to_string(values.size()) + " values for " +
                             std::to_string(keys.size()) + " keys");
  }
  present.resize(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) present[i] = values[i].empty() ? 0 : 1;
}

}  // namespace tavrel_encrypted_index::internal::backing_store

namespace tavrel {
namespace backing_store = tavrel_encrypted_index::internal::backing_store;
}  // namespace tavrel
