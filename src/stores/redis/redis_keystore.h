// The Redis Keystore: one store's partition kept in a Redis hash, over one
// blocking connection of its own (plain TCP or verified TLS, see
// redis_connection.h), opened by the constructor. A call that finds the
// connection failed by an earlier call, or ended by the server (a restart),
// opens a new one within the connect bound before it sends anything; the
// call that met the failure has failed with it.
//
// Layout, as other programs see it in the database (keys, fields and values
// are byte strings):
//   partition hash  key: the 8 bytes of the partition id, little-endian;
//                   field: the 8 bytes of the item key, little-endian (the
//                   counter map's key is eight FF bytes); value: the bytes.
//   config hash     key: the table name; field: the config item's name (an
//                   index name + ".ixp" / ".ixb"); value: the bytes. Every
//                   index with the same database and table name shares it.
// A CONFIG store's own partition hash is never written.
//
// Commands: HSET, HGET, HMGET, HDEL, HLEN, HEXISTS, EVAL (HSCAN and HDEL inside a script) (and SELECT,
// PING when connecting). Batch writes and batch deletes are pipelined (one
// exchange) as multi-field HSET / HDEL commands sized by their bytes, sent
// while the rest of the batch is queued; batch reads are pipelined HMGET
// commands sized by the bytes their replies should hold, a few unanswered
// at a time, each reply read straight into the result (redis_array_reply.h).
//
// Writes under the writer lock (FenceWrites): while the lock is held, a
// store in the lock's own database sends each write command through a script
// that runs it only while the lock entry holds this writer's token; every
// store refuses to write once the lock is lost (redis_writer_lock.h).
//
// Time and size: every call is one operation of its connection, bounded in
// all by the call limit (60 s; connecting 5 s); every reply by what the
// command can need: the number of keys asked and the value width of
// BatchGetItems, or the longest value the engine writes (2 GiB) for the
// others (redis_reply_gauge.h).
//
// Failures: std::invalid_argument for malformed requests, before anything is
// sent; std::runtime_error when the server cannot be reached, answers with an
// error (OOM, MISCONF, READONLY, WRONGTYPE ... never count as done) or answers
// in a shape the command does not give (a write must answer the integer its
// command gives: "Protocol error: unexpected reply to HSET (...)"). Each is
// logged at ERROR and carries the command's failure text plus the reason,
// e.g. "HSET command failed: OOM command not allowed ...". A pipelined batch
// reads every reply before it fails, so the connection stays in step; a
// connection that failed mid-exchange is not used again (the next call opens
// a new one). Not thread-safe (see
// keystore.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db_config.h"
#include "stores/keystore.h"
#include "stores/redis/redis_connection.h"
#include "stores/redis/redis_settings.h"
#include "stores/redis/redis_writer_lock.h"

namespace tavrel_encrypted_index::internal::backing_store {

class RedisKeystore final : public Keystore, private PlainSpeedHooks {
 public:
  // Reads the location (redis_settings.h), connects, selects the database
  // and pings (redis_connection.h); throws with those texts, holding nothing.
  // `limits`: connect and call time limits (tests shorten them).
  RedisKeystore(tavrel::DBConfig config, const std::string& index_name, const uint64_t& index_hash,
                const int& kind, const RedisTimeLimits& limits = {});
  ~RedisKeystore() override = default;

  void BatchPushItems(const std::vector<uint64_t>& keys, const tavrel::Matrix<uint8_t>& rows) override;
  void BatchPushVariable(const std::vector<uint64_t>& keys,
                         const std::vector<std::vector<uint8_t>>& values) override;
  void PushItem(uint64_t key, const std::vector<uint8_t>& value) override;
  void BatchDeleteItems(const std::vector<uint64_t>& keys) override;
  void DeleteItem(uint64_t key) override;
  std::vector<uint8_t> GetItem(uint64_t key) override;
  // A stored value of another width than the item size: std::runtime_error
  // "Key K has unexpected value size: N (expected S)".
  tavrel::Matrix<uint8_t> BatchGetItems(const std::vector<uint64_t>& keys) override;
  std::vector<std::vector<uint8_t>> BatchGetVariable(const std::vector<uint64_t>& keys) override;
  // Read straight into `bytes`, without a reply object or vector per value.
  void BatchGetVariableInto(const std::vector<uint64_t>& keys, std::vector<uint8_t>& bytes,
                            std::vector<uint64_t>& offsets) override;
  // Config items live in the config hash, whatever the store's kind.
  void PushConfigItem(const std::string& name, const std::vector<uint8_t>& bytes) override;
  // An absent name: std::runtime_error "Index name '" + name less its 4-byte
  // suffix + "' does not exist in Redis.".
  std::vector<uint8_t> LoadConfigItem(const std::string& name) override;
  bool ConfigItemExists(const std::string& name) override;
  // INDEX, ITEMS, DATA: removes the partition hash's fields in steps of a
  // few thousand, each one server-side script under its own call bound (a
  // failure keeps the steps done). CONFIG: removes exactly this index's
  // fields (ConfigEntryNames, config_entries.h) of the config hash in one
  // command, never the shared hash itself and never other indexes' fields.
  void DeleteIndex() override;
  // The number of fields of the partition hash (0 on a CONFIG store).
  uint64_t GetItemCount() override;
  void SetItemSize(uint64_t size) override { item_size_ = size; }
  // The index's writer lock (redis_writer_lock.h), through a lock keeper with
  // a connection of its own that this store keeps for its locks (a new
  // keeper while an earlier lock still lives, or after its connection
  // failed). Waiting longer than `wait`: std::runtime_error naming the index.
  std::unique_ptr<WriterLock> LockWriters(const std::string& index_name, std::chrono::milliseconds wait) override;
  // A lock of another kind, or nullptr: writes are not fenced.
  void FenceWrites(const WriterLock* lock) override;
  // Its own BatchGetVariableInto; the other hooks plain.
  KeystoreSpeedHooks& SpeedHooks() override { return *this; }
  // Reads alongside others: each store has a connection of its own, and
  // while the server makes one store's reply the other's is taken in.
  // Writes are not: the server works one command at a time.
  KeystoreCapabilities Capabilities() const override {
    KeystoreCapabilities can;
    can.reads_alongside_others = true;
    return can;
  }
  void set_lock_timing(const RedisLockTiming& timing) {
    lock_timing_ = timing;
    lock_keeper_.reset();  // the next lock gets a keeper with these timings
  }

  uint64_t hashed_index_name() const { return hashed_index_name_; }
  uint64_t item_size() const { return item_size_; }

 private:
  // Sends one command and returns its reply; a failed exchange or an error
  // reply is logged and thrown as `failure` + ": " + reason.
  RedisReply Exchange(const std::string& failure, const std::vector<std::string_view>& args,
                      const ReplyBound& bound = ReplyBound::Small());

  // One write: `name` (HSET, HDEL or DEL) on the hash `hash`. append(i, args)
  // adds item i's arguments (none skips it) and returns its value bytes.
  struct WriteCommand {
    const char* name;
    std::string_view hash;
    size_t count;          // items
    size_t per_item_args;  // 2: field and value (HSET); 1: field (HDEL); 0: the hash alone (DEL)
    std::function<size_t(size_t, std::vector<std::string_view>&)> append;
  };
  // Sends the write in pipelined commands of a few hundred kilobytes each,
  // fenced as the file comment says, reads every reply and returns the sum
  // of their integers. Nothing is sent when the lock is known lost. A batch
  // that cannot be queued whole fails ("Failed to queue NAME command: " +
  // reason); if part of it already went out, the connection is given up
  // (RedisConnection::DropUnsent), so no later call misreads its replies.
  // Fails as `failure` + ": " + the first error reply or protocol error, or
  // with the lost-lock message when the server refused a fenced write.
  uint64_t WriteChunks(const std::string& failure, const WriteCommand& command);
  // WriteChunks's steps. The fence a write goes under, if any (throws when
  // the lock is known lost).
  std::optional<WriterFence> SettleFence();
  // Queues and starts sending the commands, each through the fencing script
  // when `script_fence` is given; returns the number of items of each.
  std::vector<size_t> QueueWrite(const WriteCommand& command, const WriterFence* script_fence);
  // DeleteIndex of a partition hash: the fields removed, and in `steps`
  // how many steps it took.
  uint64_t DeletePartitionFields(uint64_t& steps);
  // Reads one reply per command and judges it.
  uint64_t CollectWriteReplies(const std::string& failure, const WriteCommand& command,
                               const std::vector<size_t>& items, bool scripted);

  // Reads the values of `keys` into `sink` in key order, as pipelined HMGET
  // commands of `keys_per_command` keys, each value at most `value_bytes`;
  // after a reply that fails the read, no further command is sent.
  // Fails as "HMGET command failed: " + an error reply, the I/O failure, or
  // "expected an array of N values, got reply type T with E elements" /
  // "unexpected value type T" for a reply of another shape.
  void ReadValues(const std::vector<uint64_t>& keys, uint64_t value_bytes, size_t keys_per_command, ValueSink& sink);
  // Keys per HMGET for values of about `value_bytes`.
  size_t KeysPerRead(uint64_t value_bytes) const;
  // BatchGetVariableInto without its log lines; after a failure both
  // outputs are empty.
  void ReadVariable(const std::vector<uint64_t>& keys, std::vector<uint8_t>& bytes, std::vector<uint64_t>& offsets);
  [[noreturn]] void Fail(const std::string& text) const;
  // The connection, opened again first when it is stale (see the file
  // comment); RedisIoError "could not connect again after an earlier
  // failure: " + the connect failure otherwise.
  RedisConnection& Live();

  uint64_t item_size_ = 8;
  uint64_t typical_value_bytes_ = 512;  // of the last variable read: sizes the next one's commands
  std::unique_ptr<RedisConnection> connection_;
  std::string index_name_;
  uint64_t hashed_index_name_;
  std::string table_name_;
  int32_t kind_;
  RedisSettings settings_;
  std::string partition_key_;  // the partition hash's name: 8 little-endian bytes
  RedisTimeLimits limits_;
  std::shared_ptr<RedisLockKeeper> lock_keeper_;
  RedisLockTiming lock_timing_;
  std::shared_ptr<RedisLockKeeper> fence_;  // the lock this store's writes go under, if any
  bool fence_on_server_ = false;            // its entry is in this store's database

};

// The names of the indexes whose serialized form (name + ".ixb") is in the
// config hash of a Redis location, suffix removed, sorted. Opens a connection
// of its own and closes it. No table name: std::invalid_argument
// "table_name is not set in DBConfig."; otherwise fails as the store's
// constructor does, or with "HKEYS command failed: " + reason.
std::vector<std::string> ListIndexesFromRedis(const tavrel::DBConfig& config);

}  // namespace tavrel_encrypted_index::internal::backing_store
