#include "stores/redis/redis_keystore.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>

#include "base/fixed_width.h"
#include "core/logger.h"
#include "stores/config_entries.h"

namespace tavrel_encrypted_index::internal::backing_store {

using tavrel::EngineLogger;
using tavrel::Matrix;

namespace {

// Suffix of an index's serialized form, by which indexes are listed.
constexpr std::string_view kSerializedSuffix = ".ixb";

// The 8 little-endian bytes of a key, as Redis keys and fields carry it.
std::string KeyBytes(uint64_t key) {
  std::string bytes(8, '\0');
  tavrel::EncodeFixed64(reinterpret_cast<uint8_t*>(bytes.data()), key);
  return bytes;
}

std::string_view View(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An error reply's text; a redirect says the server runs in cluster mode.
std::string ReplyText(const redisReply& reply) { return ClusterRedirectText(std::string_view(reply.str, reply.len)); }

// Keys packed as consecutive 8-byte fields, so one buffer backs every
// argument of a batch.
std::string PackKeys(const std::vector<uint64_t>& keys) {
  std::string packed(keys.size() * 8, '\0');
  for (size_t i = 0; i < keys.size(); ++i) {
    tavrel::EncodeFixed64(reinterpret_cast<uint8_t*>(packed.data()) + i * 8, keys[i]);
  }
  return packed;
}

std::string_view Field(const std::string& packed, size_t i) { return std::string_view(packed).substr(i * 8, 8); }

// The longest value the engine hands a store: one cipher blob of at most
// 2^31 - 1 bytes of input plus its IV and tag. A reply announcing a longer
// value is refused before it is read.
constexpr uint64_t kLargestValue = (uint64_t{1} << 31) + 64;
// Index listing: at most this many config fields of this many bytes in all.
constexpr ReplyBound kListingBound{uint64_t{256} << 20, uint64_t{1} << 24};

// A write command closes at about this many bytes of arguments, or this
// many items: the server starts on a command as soon as it is sent, so
// commands of a few hundred kilobytes keep it busy while the client queues
// the rest of a batch, and each server-side step stays short
// (bench/run.sh redis: upsert against the HSET pipeline). The item bound
// also keeps a fenced write's arguments within what the script can unpack
// (Lua's stack holds fewer than 8,000 values).
constexpr size_t kBytesPerCommand = 256 * 1024;
constexpr size_t kMostItemsPerCommand = 2048;
// What an item adds to a command beyond its value: its field and the
// protocol's framing.
constexpr size_t kBytesPerItem = 32;
// A batch read is pipelined HMGET commands whose replies come to about
// this many bytes each (by the values' width, or the store's last read):
// the client takes in one reply while the server makes the next.
constexpr uint64_t kReplyBytesPerCommand = 512 * 1024;
constexpr uint64_t kFewestKeysPerRead = 64;
constexpr uint64_t kMostKeysPerRead = 16384;
// Commands of a batch read left unanswered at a time. The server keeps each
// reply it has made until the client takes it: sent every command of a long
// read at once, it runs ahead of the client and holds megabytes of fresh
// reply memory per read; a few at a time keep it busy on buffers it reuses
// (bench/run.sh redis, single cold query).
constexpr size_t kReadsInFlight = 3;
// A variable read reserves at most this much for its values up front.
constexpr uint64_t kMostReservedBytes = uint64_t{256} << 20;

// A write under the writer lock: runs `command` on KEYS[2] with the
// remaining arguments only while KEYS[1] still holds this writer's token;
// -1 when it does not (nothing written), else the command's own integer.
constexpr const char* kFencedWriteScript =
    "if redis.call('get', KEYS[1]) ~= ARGV[1] then return -1 end "
    "return redis.call(ARGV[2], KEYS[2], unpack(ARGV, 3))";

// One step of a partition's deletion: the fields the cursor ARGV[1] gives
// next (about ARGV[2] of them) are removed from the hash KEYS[1], a
// thousand names per HDEL; returns the next cursor and how many went. With
// a second key, only while KEYS[2] holds the writer's token ARGV[3] (-1
// when not, nothing removed). Cursor reads are not repeatable, so older
// servers are told to replicate the removals themselves.
constexpr const char* kDeletionStepScript =
    "if redis.replicate_commands then redis.replicate_commands() end "
    "if #KEYS > 1 and redis.call('get', KEYS[2]) ~= ARGV[3] then return -1 end "
    "local r = redis.call('hscan', KEYS[1], ARGV[1], 'COUNT', ARGV[2]) "
    "local names = {} "
    "for i = 1, #r[2], 2 do names[#names + 1] = r[2][i] end "
    "local n = 0 "
    "for i = 1, #names, 1000 do "
    "  n = n + redis.call('hdel', KEYS[1], unpack(names, i, math.min(i + 999, #names))) end "
    "return {r[1], n}";
constexpr const char* kFieldsPerDeletionStep = "5000";

// The database a connection string names, as locks and stores compare it.
std::string LocationName(const RedisSettings& settings) {
  return settings.host + ":" + std::to_string(settings.port) + "/" + std::to_string(settings.db);
}

}  // namespace

RedisKeystore::RedisKeystore(tavrel::DBConfig config, const std::string& index_name, const uint64_t& index_hash,
                             const int& kind, const RedisTimeLimits& limits)
    : PlainSpeedHooks(static_cast<Keystore&>(*this)),
      index_name_(index_name),
      hashed_index_name_(PartitionId(index_hash, kind)),
      kind_(kind),
      settings_(ReadRedisSettings(config)),
      partition_key_(KeyBytes(hashed_index_name_)),
      limits_(limits) {
  table_name_ = settings_.table_name;
  connection_ = OpenRedisDatabase(settings_, limits_);
}

RedisConnection& RedisKeystore::Live() {
  if (!connection_->Stale()) return *connection_;
  // The call that met the failure failed with it; this one starts on a new
  // connection (within the connect bound) or fails saying why there is none.
  std::unique_ptr<RedisConnection> fresh;
  try {
    fresh = OpenRedisDatabase(settings_, limits_);
  } catch (const std::exception& e) {
    throw RedisIoError(std::string("could not connect again after an earlier failure: ") + e.what());
  }
  connection_ = std::move(fresh);
  return *connection_;
}

void RedisKeystore::Fail(const std::string& text) const {
  EngineLogger().Error(text);
  throw std::runtime_error(text);
}

RedisReply RedisKeystore::Exchange(const std::string& failure, const std::vector<std::string_view>& args,
                                   const ReplyBound& bound) {
  RedisReply reply;
  try {
    reply = Live().Command(args, bound);
  } catch (const RedisIoError& e) {
    Fail(failure + ": " + e.what());
  }
  if (reply->type == REDIS_REPLY_ERROR) Fail(failure + ": " + ReplyText(*reply));
  return reply;
}

uint64_t RedisKeystore::WriteChunks(const std::string& failure, const WriteCommand& command) {
  const std::optional<WriterFence> fence = SettleFence();
  const bool scripted = fence.has_value() && fence_on_server_;
  try {
    Live().StartOperation();
  } catch (const RedisIoError& e) {
    Fail(failure + ": " + e.what());
  }
  const std::vector<size_t> items = QueueWrite(command, scripted ? &*fence : nullptr);
  return CollectWriteReplies(failure, command, items, scripted);
}

std::optional<WriterFence> RedisKeystore::SettleFence() {
  // Whether and how a write is fenced is settled before anything is sent:
  // a lock known lost stops the call here.
  if (!fence_) return std::nullopt;
  try {
    return fence_->FenceForWrite();
  } catch (const std::exception&) {
    connection_->DropUnsent();
    throw;
  }
}

std::vector<size_t> RedisKeystore::QueueWrite(const WriteCommand& command, const WriterFence* script_fence) {
  std::vector<size_t> items;  // per command sent
  try {
    std::vector<std::string_view> args;
    auto start_command = [&] {
      args.clear();
      if (script_fence != nullptr) {
        args.insert(args.end(), {"EVAL", kFencedWriteScript, "2", script_fence->key, command.hash,
                                 script_fence->token, command.name});
      } else {
        args.insert(args.end(), {command.name, command.hash});
      }
    };
    if (command.per_item_args == 0) {  // the hash alone
      start_command();
      connection_->Append(args);
      items.push_back(1);
    }
    for (size_t begin = 0; begin < command.count && command.per_item_args > 0;) {
      start_command();
      const size_t head = args.size();
      size_t end = begin;
      size_t bytes = 0;
      while (end < command.count && end - begin < kMostItemsPerCommand && bytes < kBytesPerCommand) {
        bytes += command.append(end, args) + kBytesPerItem;
        ++end;
      }
      begin = end;
      if (args.size() == head) continue;  // nothing of this stretch to write (empty values)
      connection_->Append(args);
      items.push_back((args.size() - head) / command.per_item_args);
      // The server starts on this command while the next ones are queued.
      connection_->SendReady();
    }
  } catch (const RedisIoError& e) {
    connection_->DropUnsent();
    Fail("Failed to queue " + std::string(command.name) + " command: " + e.what());
  } catch (...) {
    connection_->DropUnsent();  // nothing of a half-built batch is sent
    throw;
  }
  return items;
}

uint64_t RedisKeystore::CollectWriteReplies(const std::string& failure, const WriteCommand& command,
                                            const std::vector<size_t>& items, bool scripted) {
  // Every reply is read, so the connection stays in step; each must be the
  // integer its command gives (HSET: fields added, HDEL, DEL: removed).
  std::string first_error;
  bool refused = false;
  uint64_t changed = 0;
  for (const size_t most : items) {
    RedisReply reply;
    try {
      reply = connection_->ReadReply();
    } catch (const RedisIoError& e) {
      Fail(failure + ": " + e.what());
    }
    if (reply->type == REDIS_REPLY_INTEGER && reply->integer >= 0 &&
        static_cast<unsigned long long>(reply->integer) <= most) {
      changed += static_cast<uint64_t>(reply->integer);
      continue;
    }
    if (scripted && reply->type == REDIS_REPLY_INTEGER && reply->integer == -1) {
      refused = true;
    } else if (first_error.empty()) {
      first_error = reply->type == REDIS_REPLY_ERROR
                        ? ReplyText(*reply)
                        : "Protocol error: unexpected reply to " + std::string(command.name) + " (" +
                              DescribeReply(*reply) + ")";
    }
  }
  if (refused) {
    fence_->MarkLost("another process holds its entry: the server refused this call's write");
    Fail(fence_->LostMessage());
  }
  if (!first_error.empty()) Fail(failure + ": " + first_error);
  return changed;
}

void RedisKeystore::FenceWrites(const WriterLock* lock) {
  fence_ = lock != nullptr ? lock->fences().redis : nullptr;
  fence_on_server_ = fence_ != nullptr && fence_->location() == LocationName(settings_);
}

// ---------------------------------------------------------------------------
// Single items

void RedisKeystore::PushItem(uint64_t key, const std::vector<uint8_t>& value) {
  auto& log = EngineLogger();
  log.Info("Pushing item to Redis");
  const std::string field = KeyBytes(key);
  WriteChunks("HSET command failed", {"HSET", partition_key_, 1, 2, [&](size_t, std::vector<std::string_view>& args) {
                args.push_back(field);
                args.push_back(View(value));
                return value.size();
              }});
  log.Info("Item successfully pushed to Redis");
}

void RedisKeystore::DeleteItem(uint64_t key) {
  auto& log = EngineLogger();
  log.Info("Deleting item from Redis");
  const std::string field = KeyBytes(key);
  WriteChunks("HDEL command failed", {"HDEL", partition_key_, 1, 1, [&](size_t, std::vector<std::string_view>& args) {
                args.push_back(field);
                return size_t{8};
              }});
  log.Info("Item successfully deleted from Redis");
}

std::vector<uint8_t> RedisKeystore::GetItem(uint64_t key) {
  auto& log = EngineLogger();
  log.Info("Getting item from Redis");
  RedisReply reply =
      Exchange("HGET command failed", {"HGET", partition_key_, KeyBytes(key)}, ReplyBound::String(kLargestValue));
  std::vector<uint8_t> value;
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
  if (rows.rows * item_size_ != rows.rows * rows.cols) {
    log.Error("Amount of data " + std::to_string(rows.rows * rows.cols) + " must be divisible by the size of each value " +
              std::to_string(keys.size() * item_size_));
    throw std::invalid_argument("Amount of data must be divisible by the size of each value");
  }
  const std::string fields = PackKeys(keys);
  WriteChunks("HSET command failed in batch execution",
              {"HSET", partition_key_, keys.size(), 2, [&](size_t i, std::vector<std::string_view>& args) {
                 args.push_back(Field(fields, i));
                 args.emplace_back(reinterpret_cast<const char*>(rows.Row(i)), rows.cols);
                 return rows.cols;
               }});
  log.Info("Items successfully pushed to Redis");
}

void RedisKeystore::BatchPushVariable(const std::vector<uint64_t>& keys,
                                      const std::vector<std::vector<uint8_t>>& values) {
  auto& log = EngineLogger();
  log.Info("Pushing " + std::to_string(keys.size()) + " items to Redis");
  CheckBatch(keys.size(), values.size());
  const std::string fields = PackKeys(keys);
  WriteChunks("HSET command failed in batch execution",
              {"HSET", partition_key_, keys.size(), 2, [&](size_t i, std::vector<std::string_view>& args) {
                 if (values[i].empty()) return size_t{0};  // an empty value never replaces what a key holds
                 args.push_back(Field(fields, i));
                 args.push_back(View(values[i]));
                 return values[i].size();
               }});
  log.Info("Items successfully pushed to Redis");
}

void RedisKeystore::BatchDeleteItems(const std::vector<uint64_t>& keys) {
  auto& log = EngineLogger();
  log.Info("Deleting " + std::to_string(keys.size()) + " items from Redis");
  if (keys.empty()) {
    log.Warning("No keys provided for batch deletion");
    return;
  }
  const std::string fields = PackKeys(keys);
  WriteChunks("HDEL command failed",
              {"HDEL", partition_key_, keys.size(), 1, [&](size_t i, std::vector<std::string_view>& args) {
                 args.push_back(Field(fields, i));
                 return size_t{8};
               }});
  log.Info("Items successfully deleted from Redis");
}

namespace {

// Values of fixed width into the rows of a matrix (zero rows stay for
// absent keys). A value of another width is noted, never copied.
class RowSink final : public ValueSink {
 public:
  explicit RowSink(Matrix<uint8_t>& rows) : rows_(rows) {}
  void Begin(uint64_t index, uint64_t size) override {
    at_ = nullptr;
    if (index < rows_.rows && size == rows_.cols) {
      at_ = rows_.Row(index);
    } else if (!odd_) {
      odd_ = true;
      odd_index_ = index;
      odd_size_ = size;
    }
  }
  void Bytes(const char* data, size_t size) override {
    if (at_ == nullptr) return;
    std::memcpy(at_, data, size);
    at_ += size;
  }
  void Nil(uint64_t) override {}

  bool odd() const { return odd_; }
  uint64_t odd_index() const { return odd_index_; }
  uint64_t odd_size() const { return odd_size_; }

 private:
  Matrix<uint8_t>& rows_;
  uint8_t* at_ = nullptr;
  bool odd_ = false;
  uint64_t odd_index_ = 0;
  uint64_t odd_size_ = 0;
};

// Values one after another into one buffer; offsets[i + 1] holds value i's
// size until Finish() turns the sizes into offsets.
class SpanSink final : public ValueSink {
 public:
  SpanSink(std::vector<uint8_t>& bytes, std::vector<uint64_t>& offsets) : bytes_(bytes), offsets_(offsets) {}
  void Begin(uint64_t index, uint64_t size) override {
    if (index + 1 < offsets_.size()) offsets_[index + 1] = size;
  }
  void Bytes(const char* data, size_t size) override {
    bytes_.insert(bytes_.end(), reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + size);
  }
  void Nil(uint64_t) override {}
  // False when the sizes do not add up to the bytes received.
  bool Finish() {
    for (size_t i = 1; i < offsets_.size(); ++i) offsets_[i] += offsets_[i - 1];
    return offsets_.back() == bytes_.size();
  }

 private:
  std::vector<uint8_t>& bytes_;
  std::vector<uint64_t>& offsets_;
};

// A sink seen from one command of a pipelined read: its values are those
// of the keys from `first` on.
class ShiftedSink final : public ValueSink {
 public:
  ShiftedSink(ValueSink& sink, uint64_t first) : sink_(sink), first_(first) {}
  void Begin(uint64_t index, uint64_t size) override { sink_.Begin(first_ + index, size); }
  void Bytes(const char* data, size_t size) override { sink_.Bytes(data, size); }
  void Nil(uint64_t index) override { sink_.Nil(first_ + index); }

 private:
  ValueSink& sink_;
  uint64_t first_;
};

}  // namespace

size_t RedisKeystore::KeysPerRead(uint64_t value_bytes) const {
  const uint64_t per_key = std::min<uint64_t>(value_bytes, kLargestValue) + kBytesPerItem;
  return static_cast<size_t>(std::clamp<uint64_t>(kReplyBytesPerCommand / per_key, kFewestKeysPerRead,
                                                   kMostKeysPerRead));
}

void RedisKeystore::ReadValues(const std::vector<uint64_t>& keys, uint64_t value_bytes, size_t keys_per_command,
                               ValueSink& sink) {
  // Pipelined HMGET commands, a few unanswered at a time: the server works
  // on the next while the client reads a reply, and once a reply breaks the
  // read no further command is sent. Every command sent is answered and
  // read, so the connection stays in step.
  const std::string fields = PackKeys(keys);
  const size_t commands = (keys.size() + keys_per_command - 1) / keys_per_command;
  std::vector<std::string_view> args;
  size_t sent = 0;      // commands queued
  size_t answered = 0;  // replies read
  const auto send_until = [&](size_t end) {
    const size_t unanswered = sent - answered;
    // A command that cannot be queued fails the read; replies still owed
    // for earlier ones would meet the next call, so then the connection
    // is given up.
    const auto give_up = [&] {
      if (unanswered == 0) {
        connection_->DropUnsent();
      } else {
        connection_->Abandon("a batch read could not be queued whole after part of it was sent");
      }
    };
    try {
      for (; sent < std::min(end, commands); ++sent) {
        const size_t first = sent * keys_per_command;
        const size_t count = std::min(keys_per_command, keys.size() - first);
        args.assign({"HMGET", partition_key_});
        for (size_t i = first; i < first + count; ++i) args.push_back(Field(fields, i));
        connection_->Append(args, ReplyBound::Strings(count, value_bytes));
      }
    } catch (const RedisIoError& e) {
      give_up();
      Fail(std::string("HMGET command failed: ") + e.what());
    } catch (...) {
      give_up();
      throw;
    }
  };
  try {
    Live().StartOperation();
  } catch (const RedisIoError& e) {
    Fail(std::string("HMGET command failed: ") + e.what());
  }
  send_until(kReadsInFlight);
  std::string problem;
  while (answered < sent) {
    const size_t first = answered * keys_per_command;
    const size_t count = std::min(keys_per_command, keys.size() - first);
    ShiftedSink shifted(sink, first);
    ArrayReplyShape shape;
    try {
      shape = connection_->ReadArrayReply(shifted);
    } catch (const RedisIoError& e) {
      Fail(std::string("HMGET command failed: ") + e.what());
    }
    ++answered;
    if (!problem.empty()) continue;
    if (shape.type == REDIS_REPLY_ERROR) {
      problem = ClusterRedirectText(shape.error);
    } else if (shape.type != REDIS_REPLY_ARRAY || shape.elements != count) {
      problem = "expected an array of " + std::to_string(count) + " values, got reply type " +
                std::to_string(shape.type) + " with " + std::to_string(shape.elements) + " elements";
    } else if (shape.odd_value_type != 0) {
      problem = "unexpected value type " + std::to_string(shape.odd_value_type);
    } else {
      send_until(answered + kReadsInFlight);
    }
  }
  if (!problem.empty()) Fail("HMGET command failed: " + problem);
}

void RedisKeystore::ReadVariable(const std::vector<uint64_t>& keys, std::vector<uint8_t>& bytes,
                                 std::vector<uint64_t>& offsets) {
  bytes.clear();
  // Room for values the size of the last read's, so the buffer is not
  // moved (and its fresh pages faulted in again) each time it doubles.
  bytes.reserve(static_cast<size_t>(std::min<uint64_t>(keys.size() * typical_value_bytes_, kMostReservedBytes)));
  offsets.assign(keys.size() + 1, 0);
  try {
    SpanSink sink(bytes, offsets);
    ReadValues(keys, kLargestValue, KeysPerRead(typical_value_bytes_), sink);
    if (!sink.Finish()) Fail("HMGET command failed: the values read do not add up to their announced sizes");
  } catch (...) {
    bytes.clear();
    offsets.clear();
    throw;
  }
  // The next read of this store is sized by what this one met.
  uint64_t present = 0;
  for (size_t i = 0; i < keys.size(); ++i) present += offsets[i + 1] != offsets[i];
  if (present > 0) typical_value_bytes_ = std::max<uint64_t>(1, bytes.size() / present);
}

void RedisKeystore::BatchGetVariableInto(const std::vector<uint64_t>& keys, std::vector<uint8_t>& bytes,
                                         std::vector<uint64_t>& offsets) {
  auto& log = EngineLogger();
  log.Info("Getting " + std::to_string(keys.size()) + " items from Redis");
  if (keys.empty()) {
    bytes.clear();
    offsets.assign(1, 0);
    return;
  }
  ReadVariable(keys, bytes, offsets);
  log.Info("Items successfully retrieved from Redis");
}

std::vector<std::vector<uint8_t>> RedisKeystore::BatchGetVariable(const std::vector<uint64_t>& keys) {
  auto& log = EngineLogger();
  log.Info("Getting " + std::to_string(keys.size()) + " items from Redis");
  if (keys.empty()) return {};
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> offsets;
  ReadVariable(keys, bytes, offsets);
  std::vector<std::vector<uint8_t>> out(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) out[i].assign(bytes.begin() + offsets[i], bytes.begin() + offsets[i + 1]);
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
  Matrix<uint8_t> out(keys.size(), item_size_);  // zero rows stand for absent keys
  RowSink sink(out);
  ReadValues(keys, item_size_, KeysPerRead(item_size_), sink);
  if (sink.odd()) {
    Fail("Key " + std::to_string(keys[sink.odd_index()]) + " has unexpected value size: " +
         std::to_string(sink.odd_size()) + " (expected " + std::to_string(item_size_) + ")");
  }
  log.Info("Items successfully retrieved from Redis");
  return out;
}

// ---------------------------------------------------------------------------
// Config items

void RedisKeystore::PushConfigItem(const std::string& name, const std::vector<uint8_t>& bytes) {
  WriteChunks("Redis HSET error", {"HSET", table_name_, 1, 2, [&](size_t, std::vector<std::string_view>& args) {
                args.push_back(name);
                args.push_back(View(bytes));
                return bytes.size();
              }});
}

std::vector<uint8_t> RedisKeystore::LoadConfigItem(const std::string& name) {
  RedisReply reply;
  try {
    reply = Live().Command({"HGET", table_name_, name}, ReplyBound::String(kLargestValue));
  } catch (const RedisIoError& e) {
    const std::string reason = std::string(": ") + e.what();
    EngineLogger().Critical("Redis HGET error: connection failure" + reason);
    throw std::runtime_error("Redis get_item error: connection failure" + reason);
  }
  if (reply->type == REDIS_REPLY_NIL) {
    EngineLogger().Error("Index name '" + name + "' does not exist in Redis.");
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
    reply = Live().Command({"HEXISTS", table_name_, name});
  } catch (const RedisIoError& e) {
    Fail(std::string("Redis HEXISTS error: connection failure: ") + e.what());
  }
  if (reply->type == REDIS_REPLY_ERROR) Fail("Redis HEXISTS error: " + ReplyText(*reply));
  if (reply->type != REDIS_REPLY_INTEGER || (reply->integer != 0 && reply->integer != 1)) {
    Fail("Redis HEXISTS error: Protocol error: unexpected reply (" + DescribeReply(*reply) + ")");
  }
  return reply->integer == 1;
}

// ---------------------------------------------------------------------------
// The whole partition

void RedisKeystore::DeleteIndex() {
  auto& log = EngineLogger();
  log.Info("Deleting index from Redis");
  if (kind_ == static_cast<int32_t>(BackingStoreKind::CONFIG)) {
    // The config hash is shared: only this index's own entries go, at once.
    const std::array<std::string, 3> names = ConfigEntryNames(index_name_);
    const uint64_t removed = WriteChunks(
        "HDEL command failed", {"HDEL", table_name_, names.size(), 1, [&](size_t i, std::vector<std::string_view>& args) {
                                  args.push_back(names[i]);
                                  return names[i].size();
                                }});
    if (removed == 0) log.Warning("No config items of index " + index_name_ + " to delete.");
    log.Info("Index successfully deleted from Redis");
    return;
  }
  uint64_t steps = 0;
  const uint64_t fields = DeletePartitionFields(steps);
  if (fields == 0) log.Warning("No index found with name " + std::to_string(hashed_index_name_) + " to delete.");
  log.Info("Index successfully deleted from Redis (" + std::to_string(fields) + " fields in " +
           std::to_string(steps) + " steps)");
}

uint64_t RedisKeystore::DeletePartitionFields(uint64_t& steps) {
  // One step is one script run on the server, under its own call bound: it
  // takes the next fields of a cursor over the hash and removes them, so no
  // command holds the server long, memory is given back at once, and a
  // failure keeps the steps done (made again, the call goes on). Under the
  // writer lock the script first checks the lock entry, as every fenced
  // write does. Sweeps go on until the hash is gone.
  uint64_t removed = 0;
  steps = 0;
  while (GetItemCount() != 0) {
    std::string cursor = "0";
    do {
      const std::optional<WriterFence> fence = SettleFence();
      const bool scripted = fence.has_value() && fence_on_server_;
      std::vector<std::string_view> args = {"EVAL", kDeletionStepScript, scripted ? "2" : "1", partition_key_};
      if (scripted) args.push_back(fence->key);
      args.insert(args.end(), {cursor, kFieldsPerDeletionStep});
      if (scripted) args.push_back(fence->token);
      RedisReply reply = Exchange("Deleting the index's fields failed", args, ReplyBound::Strings(2, 32));
      ++steps;
      if (scripted && reply->type == REDIS_REPLY_INTEGER && reply->integer == -1) {
        fence_->MarkLost("another process holds its entry: the server refused this call's write");
        Fail(fence_->LostMessage());
      }
      if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 || reply->element[0]->type != REDIS_REPLY_STRING ||
          reply->element[1]->type != REDIS_REPLY_INTEGER || reply->element[1]->integer < 0) {
        Fail("Deleting the index's fields failed: Protocol error: unexpected reply (" + DescribeReply(*reply) + ")");
      }
      cursor.assign(reply->element[0]->str, reply->element[0]->len);
      removed += static_cast<uint64_t>(reply->element[1]->integer);
    } while (cursor != "0");
  }
  return removed;
}

uint64_t RedisKeystore::GetItemCount() {
  RedisReply reply = Exchange("HLEN command failed", {"HLEN", partition_key_});
  if (reply->type != REDIS_REPLY_INTEGER || reply->integer < 0) {
    Fail("HLEN command failed: Protocol error: unexpected reply (" + DescribeReply(*reply) + ")");
  }
  return static_cast<uint64_t>(reply->integer);
}

// ---------------------------------------------------------------------------
// Writer lock

std::unique_ptr<WriterLock> RedisKeystore::LockWriters(const std::string& index_name,
                                                       std::chrono::milliseconds wait) {
  if (!lock_keeper_ || lock_keeper_->Busy() || lock_keeper_->Broken()) {
    try {
      lock_keeper_ = std::make_shared<RedisLockKeeper>(OpenRedisDatabase(settings_, limits_), lock_timing_,
                                                       LocationName(settings_));
    } catch (const std::exception& e) {
      lock_keeper_.reset();
      Fail("Could not take the writer lock of index " + index_name + ": " + e.what());
    }
  }
  lock_keeper_->Take(partition_key_ + ".lock", index_name, wait);
  return std::make_unique<RedisWriterLock>(lock_keeper_);
}

// ---------------------------------------------------------------------------
// Listing

std::vector<std::string> ListIndexesFromRedis(const tavrel::DBConfig& config) {
  if (!config.table_name) throw std::invalid_argument("table_name is not set in DBConfig.");
  const RedisSettings settings = ReadRedisSettings(config);
  std::unique_ptr<RedisConnection> connection = OpenRedisDatabase(settings, CurrentRedisLimits());
  RedisReply reply;
  try {
    reply = connection->Command({"HKEYS", settings.table_name}, kListingBound);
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
    if (name.size() > kSerializedSuffix.size() &&
        name.substr(name.size() - kSerializedSuffix.size()) == kSerializedSuffix) {
      names.emplace_back(name.substr(0, name.size() - kSerializedSuffix.size()));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tavrel_encrypted_index::internal::backing_store
