// Upsert through the Redis store against the plain client library's
// pipeline of the same bytes: hiredis appending HSET commands of 1,000
// field-value pairs for a whole batch, then reading their replies (what one
// connection can push with the library as it comes). Same keys, same
// values, same batches, each side into a hash of its own; the two sides
// alternate, best of three each.
#pragma once

#include <hiredis/hiredis.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "store_comparison.h"
#include "stores/redis/redis_settings.h"

namespace tavrel::bench {

// Seconds to write `batches` with pipelined HSETs of `fields` pairs; a
// negative figure on a failure (printed).
inline double HsetPipeline(redisContext* c, const std::string& hash, const std::vector<std::vector<uint64_t>>& keys,
                           const std::vector<std::vector<std::vector<uint8_t>>>& values, size_t fields) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  const auto start = Clock::now();
  for (size_t b = 0; b < keys.size(); ++b) {
    size_t commands = 0;
    for (size_t first = 0; first < keys[b].size(); first += fields) {
      const size_t end = std::min(keys[b].size(), first + fields);
      argv.assign({"HSET", hash.data()});
      lengths.assign({4, hash.size()});
      for (size_t i = first; i < end; ++i) {
        argv.push_back(reinterpret_cast<const char*>(&keys[b][i]));
        lengths.push_back(8);
        argv.push_back(reinterpret_cast<const char*>(values[b][i].data()));
        lengths.push_back(values[b][i].size());
      }
      if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data()) != REDIS_OK) {
        std::fprintf(stderr, "hset baseline: %s\n", c->errstr);
        return -1;
      }
      ++commands;
    }
    for (size_t i = 0; i < commands; ++i) {
      void* reply = nullptr;
      if (redisGetReply(c, &reply) != REDIS_OK || reply == nullptr ||
          static_cast<redisReply*>(reply)->type != REDIS_REPLY_INTEGER) {
        std::fprintf(stderr, "hset baseline: %s\n", c->err != 0 ? c->errstr : "unexpected reply");
        if (reply != nullptr) freeReplyObject(reply);
        return -1;
      }
      freeReplyObject(reply);
    }
  }
  return Since(start);
}

// Prints items/s of the store's batch push and of the HSET pipeline, and
// their ratio: `n` values of `bytes` random bytes in batches of `batch`.
inline void UpsertAgainstHset(const std::string& conn_text, const std::string& suffix, uint64_t n, uint64_t bytes,
                              uint64_t batch) {
  std::mt19937_64 generator(11);
  std::vector<std::vector<uint64_t>> keys;
  std::vector<std::vector<std::vector<uint8_t>>> values;
  for (uint64_t first = 0; first < n; first += batch) {
    const uint64_t rows = std::min(batch, n - first);
    keys.emplace_back(rows);
    values.emplace_back(rows, std::vector<uint8_t>(bytes));
    for (uint64_t i = 0; i < rows; ++i) {
      keys.back()[i] = generator();
      for (auto& b : values.back()[i]) b = static_cast<uint8_t>(generator());
    }
  }
  const DBConfig location{Location::REDIS, "bench_push_" + suffix, conn_text};
  const backing_store::RedisSettings settings = backing_store::ReadRedisSettings(location);
  redisContext* c = redisConnect(settings.host.c_str(), settings.port);
  if (c == nullptr || c->err != 0) {
    std::fprintf(stderr, "hset baseline: cannot connect\n");
    if (c != nullptr) redisFree(c);
    return;
  }
  const std::string db = std::to_string(settings.db);
  const std::string hash = "bench_hset_" + suffix;
  const char* select[] = {"SELECT", db.c_str()};
  const char* drop[] = {"DEL", hash.c_str()};
  if (void* r = redisCommandArgv(c, 2, select, nullptr)) freeReplyObject(r);
  double store_best = 1e30, hset_best = 1e30;
  for (int trial = 0; trial < 3; ++trial) {
    auto store = backing_store::CreateBackingStore(location, "push", 5, 0);
    const auto start = Clock::now();
    for (size_t b = 0; b < keys.size(); ++b) store->BatchPushVariable(keys[b], values[b]);
    store_best = std::min(store_best, Since(start));
    store->DeleteIndex();
    const double hset = HsetPipeline(c, hash, keys, values, 1000);
    if (void* r = redisCommandArgv(c, 2, drop, nullptr)) freeReplyObject(r);
    if (hset < 0) {
      redisFree(c);
      return;
    }
    hset_best = std::min(hset_best, hset);
  }
  redisFree(c);
  std::printf("push_items_per_s_redis_store %.0f\npush_items_per_s_redis_hset1000_pipeline %.0f\n"
              "push_ratio_store_vs_hset1000_pipeline %.3f\n",
              double(n) / store_best, double(n) / hset_best, hset_best / store_best);
}

}  // namespace tavrel::bench
