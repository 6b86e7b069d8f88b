// Benchmark helper: the time a PostgreSQL or Redis server itself has spent on
// statements or commands so far, read on a connection of its own, split into
// reads and writes. Two readings around a call give the server's time for
// that call, as long as nothing else talks to the server meanwhile.
// PostgreSQL: pg_stat_statements (execution and planning time; the
// statements that read the view itself left out), which the server must
// preload (bench/run.sh restarts its test server so); Redis: INFO
// commandstats (usec per command; INFO itself left out). Beside it the CPU
// time the server's processes took (/proc/PID/schedstat, nanoseconds; the
// server on this machine): PostgreSQL's statement time also counts waiting
// for the client to take the rows, Redis's command time leaves out reading
// commands and writing replies.
#pragma once

#include <hiredis/hiredis.h>
#include <libpq-fe.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::bench {

struct ServerTime {
  double read_ms = 0;
  double write_ms = 0;
  double cpu_ms = 0;  // 0 when the processes cannot be read
  double total_ms() const { return read_ms + write_ms; }
  ServerTime operator-(const ServerTime& o) const {
    return {read_ms - o.read_ms, write_ms - o.write_ms, cpu_ms - o.cpu_ms};
  }
};

// CPU milliseconds process (or thread) `pid` has run, from its schedstat; 0
// when it cannot be read.
inline double CpuMs(const std::string& proc_path) {
  std::FILE* f = std::fopen((proc_path + "/schedstat").c_str(), "r");
  if (f == nullptr) return 0;
  unsigned long long ns = 0;
  const bool ok = std::fscanf(f, "%llu", &ns) == 1;
  std::fclose(f);
  return ok ? double(ns) / 1e6 : 0;
}

// Every thread of process `pid`.
inline double ProcessCpuMs(long pid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  double ms = 0;
  if (DIR* dir = opendir(task.c_str())) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ms += CpuMs(task + "/" + e->d_name);
    }
    closedir(dir);
  }
  return ms;
}

// "host:H,port:P,..." as the Redis store reads it: host and port.
inline void RedisHostPort(const std::string& conn_string, std::string* host, int* port) {
  *host = "127.0.0.1";
  *port = 6379;
  for (size_t at = 0; at < conn_string.size();) {
    const size_t comma = std::min(conn_string.find(',', at), conn_string.size());
    const std::string item = conn_string.substr(at, comma - at);
    if (item.rfind("host:", 0) == 0) *host = item.substr(5);
    if (item.rfind("port:", 0) == 0) *port = std::stoi(item.substr(5));
    at = comma + 1;
  }
}

class ServerClock {
 public:
  virtual ~ServerClock() = default;
  // The server's time so far; false when the server does not tell it.
  virtual bool Read(ServerTime* out) = 0;
  // The server's time so far per statement (its first 60 characters) or
  // command, in milliseconds.
  virtual std::map<std::string, double> PerStatement() = 0;
};

// What each statement or command took between two PerStatement readings
// (over `per` when given), most first.
inline void PrintStatementTimes(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                                double per = 1) {
  std::vector<std::pair<double, std::string>> rows;
  for (const auto& [name, ms] : after) {
    const auto was = before.find(name);
    const double d = (ms - (was != before.end() ? was->second : 0)) / per;
    if (d >= 0.05) rows.emplace_back(d, name);
  }
  std::sort(rows.rbegin(), rows.rend());
  for (const auto& [ms, name] : rows) std::printf("  server %9.2f ms  %s\n", ms, name.c_str());
}

class PostgresClock final : public ServerClock {
 public:
  explicit PostgresClock(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) == CONNECTION_OK) PQclear(PQexec(conn_, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements;"));
  }
  ~PostgresClock() override { PQfinish(conn_); }
  PostgresClock(const PostgresClock&) = delete;
  PostgresClock& operator=(const PostgresClock&) = delete;

  bool Read(ServerTime* out) override {
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    PGresult* r = PQexec(conn_,
                         "SELECT coalesce(sum(total_exec_time + total_plan_time) FILTER (WHERE query ILIKE 'select%'), 0),"
                         " coalesce(sum(total_exec_time + total_plan_time) FILTER (WHERE query NOT ILIKE 'select%'), 0)"
                         " FROM pg_stat_statements WHERE query NOT LIKE '%pg_stat_statements%';");
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    if (ok) {
      out->read_ms = std::atof(PQgetvalue(r, 0, 0));
      out->write_ms = std::atof(PQgetvalue(r, 0, 1));
    }
    PQclear(r);
    // The client sessions' processes, this one aside.
    r = PQexec(conn_, "SELECT pid FROM pg_stat_activity WHERE backend_type = 'client backend' AND pid <> pg_backend_pid();");
    out->cpu_ms = 0;
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); ++i) out->cpu_ms += ProcessCpuMs(std::atol(PQgetvalue(r, i, 0)));
    }
    PQclear(r);
    return ok;
  }

  std::map<std::string, double> PerStatement() override {
    std::map<std::string, double> out;
    PGresult* r = PQexec(conn_,
                         "SELECT left(query, 60), sum(total_exec_time + total_plan_time) FROM pg_stat_statements"
                         " WHERE query NOT LIKE '%pg_stat_statements%' GROUP BY 1;");
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); ++i) out[PQgetvalue(r, i, 0)] = std::atof(PQgetvalue(r, i, 1));
    }
    PQclear(r);
    return out;
  }

 private:
  PGconn* conn_;
};

class RedisClock final : public ServerClock {
 public:
  explicit RedisClock(const std::string& conn_string) {
    std::string host;
    int port = 0;
    RedisHostPort(conn_string, &host, &port);
    conn_ = redisConnect(host.c_str(), port);
  }
  ~RedisClock() override { redisFree(conn_); }
  RedisClock(const RedisClock&) = delete;
  RedisClock& operator=(const RedisClock&) = delete;

  bool Read(ServerTime* out) override {
    if (conn_ == nullptr || conn_->err) return false;
    auto* reply = static_cast<redisReply*>(redisCommand(conn_, "INFO commandstats"));
    if (reply == nullptr) return false;
    const bool ok = reply->type == REDIS_REPLY_STRING;
    *out = ServerTime();
    // Lines "cmdstat_NAME:calls=C,usec=U,...".
    static const std::set<std::string> reads = {"get", "mget", "hget", "hmget", "hgetall", "hstrlen", "hexists",
                                                "hlen", "exists", "scan", "hscan", "type", "hrandfield"};
    for (const char* at = ok ? std::strstr(reply->str, "cmdstat_") : nullptr; at != nullptr;
         at = std::strstr(at + 1, "cmdstat_")) {
      const char* colon = std::strchr(at, ':');
      const char* usec = colon != nullptr ? std::strstr(colon, "usec=") : nullptr;
      if (usec == nullptr) break;
      const std::string name(at + 8, colon);
      if (name == "info") continue;
      const double ms = std::strtod(usec + 5, nullptr) / 1000.0;
      (reads.count(name) ? out->read_ms : out->write_ms) += ms;
    }
    freeReplyObject(reply);
    out->cpu_ms = ok ? ProcessCpuMs(Pid()) : 0;
    return ok;
  }

  std::map<std::string, double> PerStatement() override {
    std::map<std::string, double> out;
    if (conn_ == nullptr || conn_->err) return out;
    auto* reply = static_cast<redisReply*>(redisCommand(conn_, "INFO commandstats"));
    if (reply == nullptr) return out;
    for (const char* at = reply->type == REDIS_REPLY_STRING ? std::strstr(reply->str, "cmdstat_") : nullptr;
         at != nullptr; at = std::strstr(at + 1, "cmdstat_")) {
      const char* colon = std::strchr(at, ':');
      const char* usec = colon != nullptr ? std::strstr(colon, "usec=") : nullptr;
      if (usec == nullptr) break;
      out[std::string(at + 8, colon)] = std::strtod(usec + 5, nullptr) / 1000.0;
    }
    freeReplyObject(reply);
    return out;
  }

 private:
  long Pid() {
    if (pid_ != 0) return pid_;
    auto* reply = static_cast<redisReply*>(redisCommand(conn_, "INFO server"));
    const char* at = reply != nullptr && reply->type == REDIS_REPLY_STRING ? std::strstr(reply->str, "process_id:") : nullptr;
    if (at != nullptr) pid_ = std::atol(at + 11);
    if (reply != nullptr) freeReplyObject(reply);
    return pid_;
  }

  redisContext* conn_ = nullptr;
  long pid_ = 0;
};

// A clock for `kind` ("postgres" or "redis"), or none.
inline std::unique_ptr<ServerClock> ClockFor(const std::string& kind, const std::string& conn) {
  if (kind == "postgres") return std::make_unique<PostgresClock>(conn);
  if (kind == "redis") return std::make_unique<RedisClock>(conn);
  return nullptr;
}

}  // namespace tavrel::bench
