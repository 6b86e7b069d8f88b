// Where a single cold query on a server-backed store spends its time, and the
// least time the server and one client take to deliver the same rows:
//   store_query_trace_bench postgres|redis <connection string> [items=100000] [dim=128] [queries=101]
//                           [connections=4] [cold]
// (bench/run.sh store-trace [items] [dim] [queries] [connections] runs it on both servers.)
// The index and queries are store_comparison.h's (uniform data, n_lists =
// round(sqrt(items)), trained with 10 passes); queries run one at a time at
// n_probes 16 with the list cache off, each in memory and in the store in
// turn (the two alternate which goes first, so both see the same load).
// Prints the p50 query time of both; the p50 of the server's own time for
// each store query (server_clock.h: its statement or command times, and its
// processes' CPU time) and the store's p50 over its floor, the memory
// store's p50 plus that; then the p50 of each kind of store call per
// query (count, keys, MB, ms) and what is left outside the store calls; then
// the calls of the median query one by one. Last, the floor: the median
// query's label entries and records read again by a bare client (libpq or
// hiredis, no parsing beyond the library's own) on 1 to `connections`
// connections (PostgreSQL: all parts read by one thread polling, or a thread
// each), with the server's own time (EXPLAIN ANALYZE; INFO commandstats).
// Team size: the OpenMP runtime's default (OMP_NUM_THREADS).
#include <hiredis/hiredis.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server_clock.h"
#include "store_comparison.h"
#include "tracing_keystore.h"

namespace tavrel::bench {
namespace {

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// One kind of store call within a query: store and operation.
std::string CallName(const Call& c) { return std::string(KindName(c.kind)) + " " + c.op; }

struct QueryTrace {
  double ms = 0;
  std::vector<Call> calls;
};

// Each query's times: in memory, in the store, and the server's own time
// for the store's query.
struct QueryTimes {
  std::vector<double> memory_ms, store_ms, server_ms, server_cpu_ms;
};

double TimedQuery(EncryptedIndex& index, const float* query, uint64_t dim) {
  QueryParams single;
  single.top_k = 10;
  single.n_probes = kSingleProbes;
  Matrix<float> one(std::vector<float>(query, query + dim), dim);
  const auto start = Clock::now();
  index.Query(one, single);
  return Since(start) * 1000.0;
}

// The queries one at a time, each in memory and in the store in turn (the
// two alternate which goes first), so that both see the same load; the
// store's calls traced and the server's time read around each of its
// queries. Without a clock server_ms stays empty.
QueryTimes AlternatedQueries(EncryptedIndex& memory_index, EncryptedIndex& store_index, const Matrix<float>& queries,
                             uint64_t count, Trace& trace, ServerClock* clock, std::vector<QueryTrace>* traced) {
  QueryTimes times;
  const uint64_t dim = queries.cols;
  ServerTime before, after;
  for (uint64_t q = 0; q < std::min<uint64_t>(count, queries.rows); ++q) {
    if (q % 2 == 0) times.memory_ms.push_back(TimedQuery(memory_index, queries.Row(q), dim));
    const bool clocked = clock != nullptr && clock->Read(&before);
    trace.calls.clear();
    trace.on = true;
    const auto start = Clock::now();
    times.store_ms.push_back(TimedQuery(store_index, queries.Row(q), dim));
    trace.on = false;
    if (clocked && clock->Read(&after)) {
      times.server_ms.push_back((after - before).total_ms());
      times.server_cpu_ms.push_back((after - before).cpu_ms);
    }
    const double origin = std::chrono::duration<double>(start - trace.epoch).count();
    for (Call& c : trace.calls) c.start -= origin;
    traced->push_back({times.store_ms.back(), std::move(trace.calls)});
    trace.calls.clear();
    if (q % 2 == 1) times.memory_ms.push_back(TimedQuery(memory_index, queries.Row(q), dim));
  }
  return times;
}

// The store's p50 over its floor, the memory store's p50 plus the p50 of
// the server's time for each query; and the p50 of each query's own ratio.
void PrintRatio(const std::string& kind, const char* name, const QueryTimes& times,
                const std::vector<double>& server_ms) {
  const double memory = Median(times.memory_ms), store = Median(times.store_ms), server = Median(server_ms);
  std::vector<double> each;
  for (size_t q = 0; q < times.store_ms.size(); ++q) {
    each.push_back(times.store_ms[q] / (times.memory_ms[q] + server_ms[q]));
  }
  const unsigned long long probes = kSingleProbes;
  std::printf("%s_p50_ms_%s_probes%llu %.2f\nfloor_ratio_%s_%s_probes%llu %.2f\n", name, kind.c_str(), probes, server,
              name, kind.c_str(), probes, store / (memory + server));
  std::printf("floor_ratio_p50_of_queries_%s_%s_probes%llu %.2f\n", name, kind.c_str(), probes, Median(each));
}

// p50s of the alternated queries, and the store's p50 over its floor by
// both readings of the server's time.
void PrintFloorRatio(const std::string& kind, const QueryTimes& times) {
  const unsigned long long probes = kSingleProbes;
  std::printf("single_query_p50_ms_memory_probes%llu %.2f\nsingle_query_p50_ms_%s_probes%llu %.2f\n", probes,
              Median(times.memory_ms), kind.c_str(), probes, Median(times.store_ms));
  if (times.server_ms.size() != times.store_ms.size()) {
    std::printf("server time per query: not told by the server (PostgreSQL needs pg_stat_statements preloaded)\n");
    return;
  }
  PrintRatio(kind, kind == "postgres" ? "server_statements" : "server_commands", times, times.server_ms);
  if (Median(times.server_cpu_ms) > 0) PrintRatio(kind, "server_cpu", times, times.server_cpu_ms);
}

std::unique_ptr<EncryptedIndex> BuildIndex(Client& client, const std::string& name, const Matrix<float>& data) {
  auto index = NewIndex(client, name, data.cols, data.rows);
  UpsertInBatches(*index, data, 10000);
  TrainingConfig training;
  training.max_iters = 10;
  index->TrainIndex(training);
  return index;
}

// p50 over the queries of each kind of call's count, keys, bytes and time
// per query, and of the time outside the calls.
void PrintCallSummary(const std::vector<QueryTrace>& traced) {
  std::map<std::string, std::vector<std::array<double, 4>>> per_kind;
  std::vector<double> outside;
  for (const QueryTrace& q : traced) {
    std::map<std::string, std::array<double, 4>> sums;
    double in_calls = 0;
    for (const Call& c : q.calls) {
      auto& s = sums[CallName(c)];
      s[0] += 1;
      s[1] += double(c.keys);
      s[2] += double(c.bytes) / 1e6;
      s[3] += c.seconds * 1000.0;
      in_calls += c.seconds * 1000.0;
    }
    for (auto& [name, s] : sums) per_kind[name].push_back(s);
    outside.push_back(q.ms - in_calls);
  }
  std::printf("%-18s %7s %9s %8s %9s   (p50 per query)\n", "store call", "calls", "keys", "MB", "ms");
  for (auto& [name, rows] : per_kind) {
    std::array<double, 4> p50{};
    for (int f = 0; f < 4; ++f) {
      std::vector<double> v;
      for (const auto& r : rows) v.push_back(r[f]);
      p50[f] = Median(v);
    }
    std::printf("%-18s %7.0f %9.0f %8.2f %9.2f\n", name.c_str(), p50[0], p50[1], p50[2], p50[3]);
  }
  std::printf("%-18s %7s %9s %8s %9.2f\n", "outside calls", "", "", "", Median(outside));
}

// ---------------------------------------------------------------------------
// PostgreSQL floor

struct PgConn {
  PGconn* conn = nullptr;
  explicit PgConn(const std::string& conninfo) : conn(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn) != CONNECTION_OK) throw std::runtime_error("connect failed");
  }
  ~PgConn() { PQfinish(conn); }
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
};

PGresult* Check(PGresult* r, ExecStatusType want) {
  if (PQresultStatus(r) != want) {
    std::fprintf(stderr, "statement failed: %s\n", PQresultErrorMessage(r));
    std::exit(1);
  }
  return r;
}

// A one-dimensional binary array parameter of text (keys) or tid (places).
std::string BinaryArrayOf(uint32_t type, const std::vector<std::string>& elements) {
  std::string out;
  const auto u32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(char((v >> s) & 0xff));
  };
  u32(1);
  u32(0);
  u32(type);
  u32(uint32_t(elements.size()));
  u32(1);
  for (const std::string& e : elements) {
    u32(uint32_t(e.size()));
    out += e;
  }
  return out;
}

// Runs `statement` once per part, all parts sent before any answer is read,
// each on its own connection; returns the rows and the seconds taken.
double RunParts(std::vector<std::unique_ptr<PgConn>>& conns, const char* statement,
                const std::vector<std::string>& parts, uint64_t* rows) {
  const auto start = Clock::now();
  const int format = 1;
  for (size_t p = 0; p < parts.size(); ++p) {
    const char* value = parts[p].data();
    const int length = int(parts[p].size());
    if (!PQsendQueryPrepared(conns[p]->conn, statement, 1, &value, &length, &format, 1)) std::exit(1);
  }
  std::vector<char> done(parts.size(), 0);
  size_t left = parts.size();
  *rows = 0;
  while (left > 0) {
    std::vector<pollfd> fds;
    std::vector<size_t> who;
    for (size_t p = 0; p < parts.size(); ++p) {
      if (done[p]) continue;
      PQconsumeInput(conns[p]->conn);
      while (!done[p] && !PQisBusy(conns[p]->conn)) {
        PGresult* r = PQgetResult(conns[p]->conn);
        if (r == nullptr) {
          done[p] = 1;
          --left;
        } else {
          Check(r, PGRES_TUPLES_OK);
          *rows += uint64_t(PQntuples(r));
          PQclear(r);
        }
      }
      if (!done[p]) {
        fds.push_back({PQsocket(conns[p]->conn), POLLIN, 0});
        who.push_back(p);
      }
    }
    if (!fds.empty()) ::poll(fds.data(), fds.size(), 1000);
  }
  return Since(start);
}

// RunParts with each part sent and read by a thread of its own.
double RunPartsOnThreads(std::vector<std::unique_ptr<PgConn>>& conns, const char* statement,
                         const std::vector<std::string>& parts, uint64_t* rows) {
  const auto start = Clock::now();
  std::vector<uint64_t> counts(parts.size(), 0);
  std::vector<std::thread> threads;
  for (size_t p = 0; p < parts.size(); ++p) {
    threads.emplace_back([&, p] {
      const char* value = parts[p].data();
      const int length = int(parts[p].size());
      const int format = 1;
      PGresult* r = Check(PQexecPrepared(conns[p]->conn, statement, 1, &value, &length, &format, 1), PGRES_TUPLES_OK);
      counts[p] = uint64_t(PQntuples(r));
      PQclear(r);
    });
  }
  for (auto& t : threads) t.join();
  *rows = 0;
  for (uint64_t c : counts) *rows += c;
  return Since(start);
}

// Server time of one statement over all of `parameter`, by EXPLAIN ANALYZE.
double ServerMs(PgConn& c, const std::string& text, const std::string& parameter) {
  const std::string explain = "EXPLAIN (ANALYZE, TIMING OFF) " + text;
  const char* value = parameter.data();
  const int length = int(parameter.size());
  const int format = 1;
  PGresult* r = Check(PQexecParams(c.conn, explain.c_str(), 1, nullptr, &value, &length, &format, 0),
                      PGRES_TUPLES_OK);
  double ms = 0;
  for (int i = 0; i < PQntuples(r); ++i) {
    const char* line = PQgetvalue(r, i, 0);
    if (std::strncmp(line, "Execution Time: ", 16) == 0) ms = std::atof(line + 16);
  }
  PQclear(r);
  return ms;
}

// The median query's reads again, bare: by key (the store's lookup
// statement) and by place (ctid), split over 1 to max_conns connections.
void PostgresFloor(const std::string& conninfo, const std::string& table, const std::vector<Call>& reads,
                   size_t max_conns) {
  std::vector<std::unique_ptr<PgConn>> conns;
  for (size_t i = 0; i < max_conns; ++i) conns.push_back(std::make_unique<PgConn>(conninfo));
  for (const Call& call : reads) {
    const std::string kind = KindName(call.kind);
    if (call.key_list.size() < 1000) continue;
    // The read's partition: the one holding its first key.
    std::string part;
    {
      const std::string q = "SELECT index_name FROM " + table + " WHERE key = '" + std::to_string(call.key_list[0]) + "';";
      PGresult* r = Check(PQexec(conns[0]->conn, q.c_str()), PGRES_TUPLES_OK);
      if (PQntuples(r) == 1) part = PQgetvalue(r, 0, 0);
      PQclear(r);
    }
    if (part.empty()) continue;
    const std::string by_key = "SELECT key, value, ctid FROM " + table +
                               " WHERE key = ANY(CAST((SELECT $1::text[]) AS text[])) AND index_name = " + part + ";";
    const std::string by_place = "SELECT key, value, ctid FROM " + table +
                                 " WHERE ctid = ANY(CAST((SELECT $1::tid[]) AS tid[])) AND index_name = " + part + ";";
    for (auto& c : conns) {
      PQclear(PQexec(c->conn, "DEALLOCATE ALL;"));
      PQclear(PQprepare(c->conn, "by_key", by_key.c_str(), 1, nullptr));
      PQclear(PQprepare(c->conn, "by_place", by_place.c_str(), 1, nullptr));
    }
    std::vector<std::string> texts;
    for (uint64_t k : call.key_list) texts.push_back(std::to_string(k));
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    // The rows' places, in page order.
    std::vector<std::string> tids;
    {
      const std::string all = BinaryArrayOf(25, texts);
      const char* value = all.data();
      const int length = int(all.size());
      const int format = 1;
      PGresult* r = Check(PQexecPrepared(conns[0]->conn, "by_key", 1, &value, &length, &format, 1), PGRES_TUPLES_OK);
      for (int i = 0; i < PQntuples(r); ++i) tids.emplace_back(PQgetvalue(r, i, 2), size_t(PQgetlength(r, i, 2)));
      PQclear(r);
      std::sort(tids.begin(), tids.end());
    }
    std::printf("floor %s read: %zu keys, %zu rows, %.2f MB in the traced call (%.2f ms there)\n", kind.c_str(),
                call.key_list.size(), tids.size(), double(call.bytes) / 1e6, call.seconds * 1000.0);
    for (const char* form : {"by_key", "by_place"}) {
      const bool places = std::strcmp(form, "by_place") == 0;
      const std::vector<std::string>& elements = places ? tids : texts;
      const std::string whole = BinaryArrayOf(places ? 27 : 25, elements);
      std::printf("  %-8s server (EXPLAIN ANALYZE, 1 statement) %.2f ms\n", form,
                  ServerMs(*conns[0], places ? by_place : by_key, whole));
      for (size_t n = 1; n <= max_conns; n *= 2) {
        std::vector<std::string> parts(n);
        for (size_t p = 0; p < n; ++p) {
          const size_t b = elements.size() * p / n, e = elements.size() * (p + 1) / n;
          parts[p] = BinaryArrayOf(places ? 27 : 25, std::vector<std::string>(elements.begin() + b, elements.begin() + e));
        }
        std::vector<double> times;
        uint64_t rows = 0;
        for (int trial = 0; trial < 7; ++trial) times.push_back(RunParts(conns, form, parts, &rows) * 1000.0);
        std::printf("  %-8s %zu connection(s): p50 %.2f ms, best %.2f ms, %llu rows\n", form, n, Median(times),
                    *std::min_element(times.begin(), times.end()), (unsigned long long)rows);
        if (n == 1) continue;
        times.clear();
        for (int trial = 0; trial < 7; ++trial) times.push_back(RunPartsOnThreads(conns, form, parts, &rows) * 1000.0);
        std::printf("  %-8s %zu connection(s), a thread each: p50 %.2f ms, best %.2f ms, %llu rows\n", form, n,
                    Median(times), *std::min_element(times.begin(), times.end()), (unsigned long long)rows);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Redis floor

struct RedisConn {
  redisContext* c = nullptr;
  RedisConn(const std::string& host, int port) : c(redisConnect(host.c_str(), port)) {
    if (c == nullptr || c->err) throw std::runtime_error("connect failed");
  }
  ~RedisConn() { redisFree(c); }
  RedisConn(const RedisConn&) = delete;
  RedisConn& operator=(const RedisConn&) = delete;
  redisReply* Command(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    return static_cast<redisReply*>(redisCommandArgv(c, int(argv.size()), argv.data(), lens.data()));
  }
};

std::string FieldOf(uint64_t key) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = char((key >> (8 * i)) & 0xff);
  return bytes;
}

// HMGET of `fields` in commands of `per_command`, at most `in_flight`
// unanswered; returns the values read.
uint64_t HmgetAll(RedisConn& r, const std::string& hash, const std::vector<std::string>& fields, size_t begin,
                  size_t end, size_t per_command, size_t in_flight) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  size_t sent = 0, answered = 0;
  const size_t commands = (end - begin + per_command - 1) / per_command;
  uint64_t values = 0;
  const auto send = [&](size_t until) {
    for (; sent < std::min(until, commands); ++sent) {
      argv.assign({"HMGET", hash.data()});
      lens.assign({5, hash.size()});
      const size_t first = begin + sent * per_command, last = std::min(end, first + per_command);
      for (size_t i = first; i < last; ++i) {
        argv.push_back(fields[i].data());
        lens.push_back(8);
      }
      redisAppendCommandArgv(r.c, int(argv.size()), argv.data(), lens.data());
    }
  };
  send(in_flight);
  while (answered < sent) {
    void* reply = nullptr;
    if (redisGetReply(r.c, &reply) != REDIS_OK) std::exit(1);
    values += static_cast<redisReply*>(reply)->elements;
    freeReplyObject(reply);
    ++answered;
    send(answered + in_flight);
  }
  return values;
}

uint64_t HmgetUsec(RedisConn& r) {
  redisReply* reply = r.Command({"INFO", "commandstats"});
  const char* at = reply != nullptr && reply->str != nullptr ? std::strstr(reply->str, "cmdstat_hmget:") : nullptr;
  uint64_t usec = 0;
  if (at != nullptr) {
    const char* u = std::strstr(at, "usec=");
    if (u != nullptr) usec = std::strtoull(u + 5, nullptr, 10);
  }
  freeReplyObject(reply);
  return usec;
}

void RedisFloor(const std::string& conn_string, const std::vector<Call>& reads, size_t max_conns) {
  std::string host;
  int port = 0;
  RedisHostPort(conn_string, &host, &port);
  std::vector<std::unique_ptr<RedisConn>> conns;
  for (size_t i = 0; i < max_conns; ++i) conns.push_back(std::make_unique<RedisConn>(host, port));
  // The partitions' hashes: label entries are 8 bytes, records longer.
  std::map<std::string, std::string> partition;
  std::string cursor = "0";
  do {
    redisReply* reply = conns[0]->Command({"SCAN", cursor, "COUNT", "1000"});
    cursor = reply->element[0]->str;
    for (size_t i = 0; i < reply->element[1]->elements; ++i) {
      const std::string key(reply->element[1]->element[i]->str, reply->element[1]->element[i]->len);
      redisReply* type = conns[0]->Command({"TYPE", key});
      const bool hash = std::string(type->str) == "hash";
      freeReplyObject(type);
      if (!hash) continue;
      redisReply* length = conns[0]->Command({"HLEN", key});
      const long long fields = length->integer;
      freeReplyObject(length);
      if (fields < 1000) continue;
      redisReply* sample = conns[0]->Command({"HRANDFIELD", key, "1", "WITHVALUES"});
      const size_t width = sample->elements == 2 ? sample->element[1]->len : 0;
      freeReplyObject(sample);
      partition[width == 8 ? "INDEX" : "DATA"] = key;
    }
    freeReplyObject(reply);
  } while (cursor != "0");
  for (const Call& call : reads) {
    const std::string kind = KindName(call.kind);
    if (partition.count(kind) == 0 || call.key_list.size() < 1000) continue;
    const std::string& hash = partition[kind];
    std::vector<std::string> fields;
    for (uint64_t k : call.key_list) fields.push_back(FieldOf(k));
    const size_t width = kind == "INDEX" ? 8 : 540;
    std::printf("floor %s read: %zu keys, %.2f MB in the traced call (%.2f ms there)\n", kind.c_str(), fields.size(),
                double(call.bytes) / 1e6, call.seconds * 1000.0);
    for (const size_t per_command : {size_t(512 * 1024 / (width + 32)), size_t(4096), fields.size()}) {
      for (size_t n = 1; n <= max_conns; n *= 2) {
        std::vector<double> times;
        const uint64_t usec_before = HmgetUsec(*conns[0]);
        for (int trial = 0; trial < 7; ++trial) {
          const auto start = Clock::now();
          std::vector<std::thread> threads;
          for (size_t p = 1; p < n; ++p) {
            threads.emplace_back([&, p] {
              HmgetAll(*conns[p], hash, fields, fields.size() * p / n, fields.size() * (p + 1) / n, per_command, 3);
            });
          }
          HmgetAll(*conns[0], hash, fields, 0, fields.size() / n, per_command, 3);
          for (auto& t : threads) t.join();
          times.push_back(Since(start) * 1000.0);
        }
        const double server_ms = double(HmgetUsec(*conns[0]) - usec_before) / 1000.0 / 7;
        std::printf("  HMGET %5zu keys a command, 3 in flight, %zu connection(s): p50 %.2f ms, best %.2f ms, "
                    "server %.2f ms a read\n",
                    std::min(per_command, fields.size()), n, Median(times),
                    *std::min_element(times.begin(), times.end()), server_ms);
      }
    }
  }
}

}  // namespace
}  // namespace tavrel::bench

int main(int argc, char** argv) {
  using namespace tavrel;
  using namespace tavrel::bench;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s postgres|redis <connection string> [items] [dim] [queries] [connections] [cold]\n",
                 argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const std::string conn = argv[2];
  const uint64_t n = argc > 3 ? std::stoull(argv[3]) : 100000;
  const uint64_t dim = argc > 4 ? std::stoull(argv[4]) : 128;
  const uint64_t n_queries = argc > 5 ? std::stoull(argv[5]) : kSingleCalls;
  const size_t connections = argc > 6 ? std::stoull(argv[6]) : 4;
  const bool first_reads = argc > 7 && std::string(argv[7]) == "cold";

  const auto [data, queries] = UniformDataAndQueries(n, n_queries, dim);

  const std::string suffix = std::to_string(Clock::now().time_since_epoch().count() % 1000000007);
  const std::string table = "bench_items_" + suffix;
  DBConfig store{Location::MEMORY, std::nullopt, std::nullopt};
  DBConfig store_config = store;
  if (kind == "redis") store = store_config = DBConfig{Location::REDIS, "bench_config_" + suffix, conn};
  if (kind == "postgres") {
    store = DBConfig{Location::POSTGRES, table, conn};
    store_config = DBConfig{Location::POSTGRES, "bench_config_" + suffix, conn};
  }
  const DBConfig memory{Location::MEMORY, std::nullopt, std::nullopt};
  auto trace = std::make_shared<Trace>();
  trace->keep_keys = true;

  auto memory_calls = std::make_shared<std::atomic<uint64_t>>(0);
  Client in_memory = MakeClient(memory, memory, memory_calls);
  auto memory_index = BuildIndex(in_memory, "trace_m", data);
  Client in_store(store, store_config, store, 0, false);
  in_store.store_factory = [trace](const DBConfig& c, const std::string& name, const uint64_t& hash, const int& k) {
    return std::make_unique<TracingStore>(backing_store::CreateBackingStore(c, name, hash, k), trace, k);
  };
  auto store_index = BuildIndex(in_store, "trace_" + suffix, data);
  // As in store_comparison.h, batches of all the queries come first (and
  // leave a PostgreSQL store knowing where the rows of every list lie);
  // `cold` skips them: the single queries then read some lists for the
  // first time since training rewrote the rows.
  if (!first_reads) {
    QueryParams batch;
    batch.top_k = 10;
    batch.n_probes = kSingleProbes;
    memory_index->Query(queries, batch);
    store_index->Query(queries, batch);
  }

  std::vector<QueryTrace> traced;
  const std::unique_ptr<ServerClock> clock = ClockFor(kind, conn);
  const std::map<std::string, double> statements_before = clock->PerStatement();
  PrintFloorRatio(kind, AlternatedQueries(*memory_index, *store_index, queries, n_queries, *trace, clock.get(), &traced));
  std::printf("server time a query by statement or command:\n");
  PrintStatementTimes(statements_before, clock->PerStatement(), double(traced.size()));
  PrintCallSummary(traced);

  // The query whose time is the median's, call by call.
  std::vector<size_t> order(traced.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::nth_element(order.begin(), order.begin() + order.size() / 2, order.end(),
                   [&](size_t a, size_t b) { return traced[a].ms < traced[b].ms; });
  const QueryTrace& median = traced[order[order.size() / 2]];
  std::printf("median query %.2f ms, its store calls (start ms, store call, keys, MB, ms):\n", median.ms);
  for (const Call& c : median.calls) {
    std::printf("  %8.2f %-18s %7llu %7.2f %8.2f\n", c.start * 1000.0, CallName(c).c_str(),
                (unsigned long long)c.keys, double(c.bytes) / 1e6, c.seconds * 1000.0);
  }
  // A store's reads are one read for the floor, whether they came one after
  // another or between another store's reads.
  std::vector<Call> reads;
  for (const Call& c : median.calls) {
    if (std::string(c.op) != "read") continue;
    auto same = std::find_if(reads.begin(), reads.end(), [&](const Call& r) { return r.kind == c.kind; });
    if (same != reads.end()) {
      same->key_list.insert(same->key_list.end(), c.key_list.begin(), c.key_list.end());
      same->keys += c.keys;
      same->bytes += c.bytes;
      same->seconds += c.seconds;
    } else {
      reads.push_back(c);
    }
  }
  if (kind == "postgres") PostgresFloor(conn, table, reads, connections);
  if (kind == "redis") RedisFloor(conn, reads, connections);
  store_index->DeleteIndex();
  return 0;
}
