/*
 * Stores one index's items as fields of a single Redis hash, and its configuration as fields of a
 * hash named by the table name. Each item key becomes an 8-byte little-endian field of the
 * partition hash. That hash's own key is the 8-byte form of a partition id built from the index
 * hash and kind. Single commands go through Exchange, which turns connection errors and error
 * replies into logged runtime errors. Batch writes and deletes are queued by RunPipeline, and then
 * each of their replies is read back; batch reads use one HMGET. The writer lock runs on a
 * separate connection owned by a RedisLockKeeper.
 */
#include "stores/redis_keystore.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include "core/logger.h"
#include "engine/codec.h"

namespace tavrel_encrypted_index::internal::backing_store {

using tavrel::EngineLogger;
using tavrel::Matrix;

namespace {

// Suffixes of an index's two config items.
constexpr std::string_view kParamsSuffix = ".ixp";
constexpr std::string_view kSerializedSuffix = ".ixb";

// The 8 little-endian bytes of a key, as Redis keys and fields carry it.
std::string KeyBytes(uint64_t key) {
  std::string bytes(8, '\0');
  tavrel::EncodeFixed64(reinterpret_cast<uint8_t*>(bytes.data()), key);
  return bytes;
}

// Borrows the bytes without copying, so the vector must outlive any command built from the view.
std::string_view View(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The reply's len bounds the copy, rather than a terminating zero.
std::string ReplyText(const redisReply& reply) { return std::string(reply.str, reply.len); }

// Keys packed as consecutive 8-byte fields, so one buffer backs every
// argument of a batch.
std::string PackKeys(const std::vector<uint64_t>& keys) {
  // Field i is bytes 8i to 8i+7 of the buffer. For keys {1, 2} the buffer is 16 bytes, and
  // Field(packed, 1) is its last 8.
  std::string packed(keys.size() * 8, '\0');
  for (size_t i = 0; i < keys.size(); ++i) {
    tavrel::EncodeFixed64(reinterpret_cast<uint8_t*>(packed.data()) + i * 8, keys[i]);
  }
  return packed;
}

// The view points into packed, so that string must stay alive until every command using it is sent
// and answered.
std::string_view Field(const std::string& packed, size_t i) { return std::string_view(packed).substr(i * 8, 8); }

}  // namespace

RedisKeystore::RedisKeystore(tavrel::DBConfig config, const std::string& index_name, const uint64_t& index_hash,
                             const int& kind)
    : index_name_(index_name),
      hashed_index_name_(PartitionId(index_hash, kind)),
      kind_(kind),
      settings_(ReadRedisSettings(config)),
      partition_key_(KeyBytes(hashed_index_name_)) {
  // Config items live in the hash named by the table name, which ListIndexesFromRedis reads as the
  // list of all indexes.
  table_name_ = settings_.table_name;
  connection_ = OpenRedisDatabase(settings_);
}

// Logs before throwing, so a failure reported through here also appears in the log.
void RedisKeystore::Fail(const std::string& text) const {
  EngineLogger().Error(text);
  throw std::runtime_error(text);
}

// Sends one command and waits for its reply. A connection error or an error reply becomes a logged
// runtime_error prefixed with failure, so a returned reply is never of the error type. Callers
// still check for other reply types they do not expect.
RedisReply RedisKeystore::Exchange(const std::string& failure, const std::vector<std::string_view>& args) {
  RedisReply reply;
  try {
    reply = connection_->Command(args);
  } catch (const RedisIoError& e) {
    Fail(failure + ": " + e.what());
  }
  if (reply->type == REDIS_REPLY_ERROR) Fail(failure + ": " + ReplyText(*reply));
  return reply;
}

// Reads exactly count replies, one per queued command, even after an error reply. This leaves no
// stale reply for the next command on this connection. Only the first error text is reported,
// while a connection error stops reading at once.
void RedisKeystore::CollectPipelineReplies(size_t count, const std::string& failure) {
  std::string first_error;
  for (size_t i = 0; i < count; ++i) {
    RedisReply reply;
    try {
      reply = connection_->ReadReply();
    } catch (const RedisIoError& e) {
      Fail(failure + ": " + e.what());
    }
    if (reply->type == REDIS_REPLY_ERROR && first_error.empty()) first_error = ReplyText(*reply);
  }
  if (!first_error.empty()) Fail(failure + ": " + first_error);
}

// queue appends commands and returns how many it appended, which is the number of replies then
// awaited. If queueing throws, everything appended so far is dropped before the error leaves.
void RedisKeystore::RunPipeline(const std::string& queue_failure, const std::string& failure,
                                const std::function<size_t()>& queue) {
  size_t queued = 0;
  try {
    queued = queue();
  } catch (const RedisIoError& e) {
    connection_->DropUnsent();
    Fail(queue_failure + ": " + e.what());
  } catch (...) {
    connection_->DropUnsent();  // nothing of a half-built batch is sent
    throw;
  }
  CollectPipelineReplies(queued, failure);
}

// ---------------------------------------------------------------------------
// Single items

void RedisKeystore::PushItem(uint64_t key, const std::vector<uint8_t>& value) {
  auto& log = EngineLogger();
  log.Info("Pushing item to Redis");
  // HSET replaces any value the field already held.
  Exchange("HSET command failed", {"HSET", partition_key_, KeyBytes(key), View(value)});
  log.Info("Item successfully pushed to Redis");
}

void RedisKeystore::DeleteItem(uint64_t key) {
  auto& log = EngineLogger();
  log.Info("Deleting item from Redis");
  Exchange("HDEL command failed", {"HDEL", partition_key_, KeyBytes(key)});
  log.Info("Item successfully deleted from Redis");
}

std::vector<uint8_t> RedisKeystore::GetItem(uint64_t key) {
  auto& log = EngineLogger();
  log.Info("Getting item from Redis");
  RedisReply reply = Exchange("HGET command failed", {"HGET", partition_key_, KeyBytes(key)});
  std::vector<uint8_t> value;
  // A missing field comes back as nil and yields an empty vector, so an absent key and an empty
  // stored value both read as empty.
  if (reply->type == REDIS_REPLY_STRING) {
    value.assign(reply->str, reply->str + reply->len);
  } else if (reply->type != REDIS_REPLY_NIL) {
    Fail("HGET command failed: unexpected reply type " + std::to_string(reply->type));
  }
  log.Info("Item successfully retrieved from Redis");
  return value;
}

// ---------------------------------------------------------------------------
// Batches

namespace {

// Refusals shared by both batch pushes, before anything is sent.
void CheckBatch(size_t keys, size_t values) {
  auto& log = EngineLogger();
  if (keys == 0) {
    log.Error("No keys provided for batch insertion");
    throw std::invalid_argument("No keys provided for batch insertion");
  }
  if (values != keys) {
    log.Error("Mismatch between number of keys (" + std::to_string(keys) + ") and batch size (" +
              std::to_string(values) + ")");
    throw std::invalid_argument("Mismatch between number of keys and batch size");
  }
}

}  // namespace

void RedisKeystore::BatchPushItems(const std::vector<uint64_t>& keys, const Matrix<uint8_t>& rows) {
  auto& log = EngineLogger();
  log.Info("Pushing " + std::to_string(keys.size()) + " items to Redis");
  CheckBatch(keys.size(), rows.rows);
  // CheckBatch has made rows equal to the nonzero key count, so this holds only when each row is
  // item_size_ bytes wide. With 3 rows, item_size_ 16 and cols 16, both sides are 48.
  if (rows.rows * item_size_ != rows.rows * rows.cols) {
    log.Error("Amount of data " + std::to_string(rows.rows * rows.cols) + " must be divisible by the size of each value " +
              std::to_string(keys.size() * item_size_));
    throw std::invalid_argument("Amount of data must be divisible by the size of each value");
  }
  // Kept until RunPipeline returns, since every queued command points into it.
  const std::string fields = PackKeys(keys);
  RunPipeline("Failed to queue HSET command", "HSET command failed in batch execution", [&] {
    for (size_t i = 0; i < keys.size(); ++i) {
      // Each row is sent as cols bytes straight from the matrix, without copying.
      const std::string_view row(reinterpret_cast<const char*>(rows.Row(i)), rows.cols);
      connection_->Append({"HSET", partition_key_, Field(fields, i), row});
    }
    return keys.size();
  });
  log.Info("Items successfully pushed to Redis");
}

void RedisKeystore::BatchPushVariable(const std::vector<uint64_t>& keys,
                                      const std::vector<std::vector<uint8_t>>& values) {
  auto& log = EngineLogger();
  log.Info("Pushing " + std::to_string(keys.size()) + " items to Redis");
  CheckBatch(keys.size(), values.size());
  const std::string fields = PackKeys(keys);
  RunPipeline("Failed to queue HSET command", "HSET command failed in batch execution", [&] {
    size_t queued = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (values[i].empty()) continue;  // an empty value never replaces what a key holds
      connection_->Append({"HSET", partition_key_, Field(fields, i), View(values[i])});
      ++queued;
    }
    // Only appended commands are counted. With three keys whose middle value is empty, two HSETs
    // go out and two replies are read.
    return queued;
  });
  log.Info("Items successfully pushed to Redis");
}

void RedisKeystore::BatchDeleteItems(const std::vector<uint64_t>& keys) {
  auto& log = EngineLogger();
  log.Info("Deleting " + std::to_string(keys.size()) + " items from Redis");
  // Unlike the batch pushes, an empty key list only warns.
  if (keys.empty()) {
    log.Warning("No keys provided for batch deletion");
    return;
  }
  const std::string fields = PackKeys(keys);
  RunPipeline("HDEL command failed", "HDEL command failed", [&] {
    for (size_t i = 0; i < keys.size(); ++i) connection_->Append({"HDEL", partition_key_, Field(fields, i)});
    return keys.size();
  });
  log.Info("Items successfully deleted from Redis");
}

// Fetches every key in one HMGET and checks the reply's shape. The reply must hold exactly one
// element per key, each a string or nil for a missing field. Callers can then read element[i] for
// each key i without further checks.
RedisReply RedisKeystore::ExecuteHmget(const std::vector<uint64_t>& keys) {
  const std::string fields = PackKeys(keys);
  std::vector<std::string_view> args;
  args.reserve(keys.size() + 2);
  args.emplace_back("HMGET");
  args.emplace_back(partition_key_);
  for (size_t i = 0; i < keys.size(); ++i) args.push_back(Field(fields, i));
  RedisReply reply = Exchange("HMGET command failed", args);
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != keys.size()) {
    Fail("HMGET command failed: expected an array of " + std::to_string(keys.size()) + " values, got reply type " +
         std::to_string(reply->type) + " with " + std::to_string(reply->elements) + " elements");
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    const int type = reply->element[i]->type;
    if (type != REDIS_REPLY_STRING && type != REDIS_REPLY_NIL) {
      Fail("HMGET command failed: unexpected value type " + std::to_string(type));
    }
  }
  return reply;
}

std::vector<std::vector<uint8_t>> RedisKeystore::BatchGetVariable(const std::vector<uint64_t>& keys) {
  auto& log = EngineLogger();
  log.Info("Getting " + std::to_string(keys.size()) + " items from Redis");
  // No HMGET is sent for no keys, since the command needs at least one field.
  if (keys.empty()) return {};
  RedisReply reply = ExecuteHmget(keys);
  std::vector<std::vector<uint8_t>> out(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const redisReply& element = *reply->element[i];
    // Nil elements leave out[i] empty, which is how an absent key reads.
    if (element.type == REDIS_REPLY_STRING) out[i].assign(element.str, element.str + element.len);
  }
  log.Info("Items successfully retrieved from Redis");
  return out;
}

Matrix<uint8_t> RedisKeystore::BatchGetItems(const std::vector<uint64_t>& keys) {
  auto& log = EngineLogger();
  log.Info("Getting " + std::to_string(keys.size()) + " items from Redis");
  if (keys.empty()) {
    log.Warning("No keys provided for batch retrieval");
    return Matrix<uint8_t>();
  }
  RedisReply reply = ExecuteHmget(keys);
  Matrix<uint8_t> out(keys.size(), item_size_);  // zero rows stand for absent keys
  for (size_t i = 0; i < keys.size(); ++i) {
    const redisReply& element = *reply->element[i];
    if (element.type != REDIS_REPLY_STRING) continue;
    // A stored value of any other length fails the whole call rather than being padded or cut.
    if (element.len != item_size_) {
      Fail("Key " + std::to_string(keys[i]) + " has unexpected value size: " + std::to_string(element.len) +
           " (expected " + std::to_string(item_size_) + ")");
    }
    std::copy(element.str, element.str + element.len, out.Row(i));
  }
  log.Info("Items successfully retrieved from Redis");
  return out;
}

// ---------------------------------------------------------------------------
// Config items

void RedisKeystore::PushConfigItem(const std::string& name, const std::vector<uint8_t>& bytes) {
  // Connection failures are logged as critical and rethrown with set_item in the text, while error
  // replies go through Fail.
  RedisReply reply;
  try {
    reply = connection_->Command({"HSET", table_name_, name, View(bytes)});
  } catch (const RedisIoError& e) {
    const std::string reason = std::string(": ") + e.what();
    EngineLogger().Critical("Redis HSET error: connection failure" + reason);
    throw std::runtime_error("Redis set_item error: connection failure" + reason);
  }
  if (reply->type == REDIS_REPLY_ERROR) Fail("Redis HSET error: " + ReplyText(*reply));
}

std::vector<uint8_t> RedisKeystore::LoadConfigItem(const std::string& name) {
  RedisReply reply;
  try {
    reply = connection_->Command({"HGET", table_name_, name});
  } catch (const RedisIoError& e) {
    const std::string reason = std::string(": ") + e.what();
    EngineLogger().Critical("Redis HGET error: connection failure" + reason);
    throw std::runtime_error("Redis get_item error: connection failure" + reason);
  }
  if (reply->type == REDIS_REPLY_NIL) {
    EngineLogger().Error("Index name '" + name + "' does not exist in Redis.");
    // Item names end in a four-character suffix such as ".ixp", and dropping it names the index:
    // "orders.ixp" gives "orders". Names shorter than four characters are kept whole.
    const std::string index = name.size() < 4 ? name : name.substr(0, name.size() - 4);
    throw std::runtime_error("Index name '" + index + "' does not exist in Redis.");
  }
  if (reply->type == REDIS_REPLY_ERROR) Fail("Redis HGET error: " + ReplyText(*reply));
  if (reply->type != REDIS_REPLY_STRING) Fail("Redis HGET error: unexpected reply type " + std::to_string(reply->type));
  return std::vector<uint8_t>(reply->str, reply->str + reply->len);
}

bool RedisKeystore::ConfigItemExists(const std::string& name) {
  RedisReply reply;
  try {
    reply = connection_->Command({"HEXISTS", table_name_, name});
  } catch (const RedisIoError& e) {
    Fail(std::string("Redis HEXISTS error: connection failure: ") + e.what());
  }
  if (reply->type == REDIS_REPLY_ERROR) Fail("Redis HEXISTS error: " + ReplyText(*reply));
  if (reply->type != REDIS_REPLY_INTEGER) {
    Fail("Redis HEXISTS error: unexpected reply type " + std::to_string(reply->type));
  }
  // HEXISTS answers 1 when the field is present and 0 otherwise.
  return reply->integer == 1;
}

// ---------------------------------------------------------------------------
// The whole partition

void RedisKeystore::DeleteIndex() {
  auto& log = EngineLogger();
  log.Info("Deleting index from Redis");
  // Config-kind stores share their hash with other indexes, so only fields are removed. Other
  // kinds own their whole partition hash and drop it with DEL.
  if (kind_ == static_cast<int32_t>(BackingStoreKind::CONFIG)) {
    // The config hash is shared: only this index's own two items go.
    const std::string params = index_name_ + std::string(kParamsSuffix);
    const std::string serialized = index_name_ + std::string(kSerializedSuffix);
    RedisReply reply = Exchange("HDEL command failed", {"HDEL", table_name_, params, serialized});
    // HDEL and DEL return how many fields or keys they removed, so 0 means there was nothing to
    // delete, which only warns.
    if (reply->type == REDIS_REPLY_INTEGER && reply->integer == 0) {
      log.Warning("No config items of index " + index_name_ + " to delete.");
    }
  } else {
    RedisReply reply = Exchange("DEL command failed", {"DEL", partition_key_});
    if (reply->type == REDIS_REPLY_INTEGER && reply->integer == 0) {
      log.Warning("No index found with name " + std::to_string(hashed_index_name_) + " to delete.");
    }
  }
  log.Info("Index successfully deleted from Redis");
}

uint64_t RedisKeystore::GetItemCount() {
  // HLEN counts the fields of the partition hash, one per stored key, and answers 0 for a missing
  // hash.
  RedisReply reply = Exchange("HLEN command failed", {"HLEN", partition_key_});
  if (reply->type != REDIS_REPLY_INTEGER || reply->integer < 0) {
    Fail("HLEN command failed: unexpected reply type " + std::to_string(reply->type));
  }
  return static_cast<uint64_t>(reply->integer);
}

// ---------------------------------------------------------------------------
// Writer lock

std::unique_ptr<WriterLock> RedisKeystore::LockWriters(const std::string& index_name,
                                                       std::chrono::milliseconds wait) {
  // A keeper holds one entry at a time over its own connection. A fresh keeper on a new connection
  // is made when there is none, when the current one still holds an entry, or when its connection
  // has broken.
  if (!lock_keeper_ || lock_keeper_->Busy() || lock_keeper_->Broken()) {
    try {
      lock_keeper_ = std::make_shared<RedisLockKeeper>(OpenRedisDatabase(settings_), lock_timing_);
    } catch (const std::exception& e) {
      // The old keeper is dropped too, so the next call starts from none.
      lock_keeper_.reset();
      Fail("Could not take the writer lock of index " + index_name + ": " + e.what());
    }
  }
  // The entry key is the partition key with ".lock" appended, so each partition has its own writer
  // lock. Take blocks for at most wait.
  lock_keeper_->Take(partition_key_ + ".lock", index_name, wait);
  // The lock object is handed the keeper by shared pointer rather than borrowing lock_keeper_,
  // which a later call may replace.
  return std::make_unique<RedisWriterLock>(lock_keeper_);
}

// ---------------------------------------------------------------------------
// Listing

std::vector<std::string> ListIndexesFromRedis(const tavrel::DBConfig& config) {
  // Only the table name and connection settings are used, and a fresh connection is opened for
  // this one query.
  if (!config.table_name) throw std::invalid_argument("table_name is not set in DBConfig.");
  const RedisSettings settings = ReadRedisSettings(config);
  std::unique_ptr<RedisConnection> connection = OpenRedisDatabase(settings);
  RedisReply reply;
  try {
    reply = connection->Command({"HKEYS", settings.table_name});
  } catch (const RedisIoError& e) {
    throw std::runtime_error(std::string("HKEYS command failed: ") + e.what());
  }
  if (reply->type == REDIS_REPLY_ERROR) throw std::runtime_error("HKEYS command failed: " + ReplyText(*reply));
  if (reply->type != REDIS_REPLY_ARRAY) {
    throw std::runtime_error("HKEYS command failed: unexpected reply type " + std::to_string(reply->type));
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < reply->elements; ++i) {
    const redisReply& field = *reply->element[i];
    if (field.type != REDIS_REPLY_STRING) continue;
    std::string_view name(field.str, field.len);
    // Each index has a serialized item ending in ".ixb", and the field name minus that suffix is
    // the index name: "orders.ixb" gives "orders". A bare ".ixb" and every ".ixp" field are
    // skipped, so each index is listed once.
    if (name.size() > kSerializedSuffix.size() &&
        name.substr(name.size() - kSerializedSuffix.size()) == kSerializedSuffix) {
      names.emplace_back(name.substr(0, name.size() - kSerializedSuffix.size()));
    }
  }
  // Sorted so the listing does not depend on Redis hash order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tavrel_encrypted_index::internal::backing_store
