// Extra connections of one PostgresKeystore for its large reads. The server
// works one statement per connection at a time, so a read of many keys split
// into parts that run on several connections at once ends sooner
// (bench/run.sh postgres: the single cold query and the batch read per key).
//
// Connections are opened on first need, at most kMaxConnections, on a thread
// of the pool's own, each within the connect bound: the read that asks for
// them runs on the connections already open, so no call waits on a connect
// (nor is held by one past its bound when the server stops). A connection
// the server refuses leaves later reads on the connections already open (a
// warning says so once). A connection lost during a read fails that read
// and is dropped; a later read has another opened. Every connection is
// closed with the pool, or by the opening thread when it ends after the
// pool. Not thread-safe (the opening thread shares only `Opening`).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stores/postgres/postgres_conninfo.h"
#include "stores/postgres/postgres_session.h"
#include "stores/store_bounds.h"

namespace tavrel_encrypted_index::internal::backing_store {

class PostgresReadPool {
 public:
  static constexpr size_t kMaxConnections = 3;

  // A statement prepared on every connection the pool opens.
  struct Statement {
    const char* name;
    std::string text;
    int parameters;
  };

  PostgresReadPool(const PgConninfo& conninfo, const StoreBounds& bounds, std::vector<Statement> statements);
  PostgresReadPool(const PostgresReadPool&) = delete;
  PostgresReadPool& operator=(const PostgresReadPool&) = delete;
  ~PostgresReadPool();

  // Takes the connections opened since the last call and, when fewer than
  // `wanted` (at most kMaxConnections) are open and none is being opened,
  // has the missing ones opened; returns how many are open now, at most
  // `wanted`. Never waits.
  size_t Ready(size_t wanted);

  // Runs the prepared statement `name` once per entry of `parts`: the first
  // on `own` (the store's connection, which holds the statement under the
  // same name), part i on the pool's connection i - 1 (Ready must have opened
  // it). All are sent before any answer is awaited; the answers are read as
  // they come in, polling every socket, within `deadline` (a late statement
  // is cancelled). Returns one result per part, in order, each with rows.
  // Any failure fails the whole read, after every part has ended: a lost or
  // late connection throws PgTransportError, a statement the server refuses
  // std::runtime_error `refused` + the server's message (logged at ERROR).
  std::vector<PgResult> Run(PostgresSession& own, const char* name, const std::vector<PgParams>& parts,
                            const Deadline& deadline, const char* step, const std::string& refused);

  // Open connections, those not yet taken by Ready included.
  size_t open_connections() const;

 private:
  // What the opening thread hands over.
  struct Opening {
    std::mutex mutex;
    std::vector<std::unique_ptr<PostgresSession>> opened;
    std::string failure;    // why the last opening stopped short
    bool running = false;
    bool abandoned = false;  // the pool is gone: what opens now is closed
  };
  static void Open(const std::shared_ptr<Opening>& opening, const PgConninfo& conninfo, const StoreBounds& bounds,
                   const std::vector<Statement>& statements, size_t count) noexcept;

  PgConninfo conninfo_;
  StoreBounds bounds_;
  std::vector<Statement> statements_;
  std::vector<std::unique_ptr<PostgresSession>> sessions_;
  std::shared_ptr<Opening> opening_ = std::make_shared<Opening>();
  bool refused_ = false;  // a connection failed to open: no more are tried
};

}  // namespace tavrel_encrypted_index::internal::backing_store
