// One libpq connection whose every wait is bounded.
//
// Connecting (TCP, TLS, authentication, then setting the server's
// statement_timeout) ends within the connect bound: the connection string's
// connect_timeout when it gives one, else 5 s. Every statement is sent and
// read with libpq's non-blocking calls and poll(), so no wait outlives the
// deadline of the operation it belongs to. The server bounds each statement
// too, at the call bound and a second (statement_timeout): a backstop for a
// client that is gone, never earlier than this side's own cancel.
//
// When a deadline is about to pass (a tenth of it, at most a second, is kept
// for this), the statement is cancelled (a cancel
// request to the server) and its results are drained; the connection then
// stays usable. When the server does not confirm within the time left (a
// stopped or unreachable server), the connection is closed: the operation
// fails by its deadline all the same, and every later statement fails at
// once with "the connection was closed after an earlier failure". The
// session never reconnects (a session advisory lock lives on it): its owner
// replaces a Stale() session by a new one.
//
// Failures are std::runtime_error texts that name the step (the caller's
// words) and what happened; they hold libpq's messages only through
// PgConninfo::Scrub and never the connection string. A failed statement
// wait is logged at ERROR here; a failed connection is left to the caller
// to log. Not thread-safe.
#pragma once

#include <libpq-fe.h>

#include <stdexcept>
#include <string>

#include "stores/postgres/postgres_conninfo.h"
#include "stores/postgres/postgres_connection.h"
#include "stores/store_bounds.h"

namespace tavrel_encrypted_index::internal::backing_store {

// The server did not answer in time, or the connection failed: what() names
// the step and what happened.
class PgTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parameters of one statement, as PQsendQueryParams takes them. With none
// and a text result, the statement goes out as a simple query (which may
// hold several statements, like PQexec).
struct PgParams {
  int count = 0;
  const char* const* values = nullptr;
  const int* lengths = nullptr;
  const int* formats = nullptr;
  int result_format = 0;  // 1: binary
};

class PostgresSession {
 public:
  // Connects; failures: std::runtime_error "<prefix>: <what happened>",
  // "timed out after N ms while <step>" among them.
  PostgresSession(const PgConninfo& conninfo, const StoreBounds& bounds, const std::string& prefix);
  PostgresSession(const PostgresSession&) = delete;
  PostgresSession& operator=(const PostgresSession&) = delete;

  // A deadline for one operation that follows the connection.
  Deadline CallDeadline() const { return Deadline(bounds_.call); }

  // Runs `text` and returns what PQexec would: the last result, or the first
  // failed one. A statement the server refuses is a result (status and
  // ErrorText() tell); a passed deadline or a broken connection throws
  // PgTransportError naming `step`. `step` is a phrase such as "reading
  // items".
  PgResult Exec(const std::string& text, const Deadline& deadline, const char* step, const PgParams& params = {});
  PgResult Prepare(const char* name, const std::string& text, int parameters, const Deadline& deadline,
                   const char* step);
  // As Exec, for a statement prepared on this connection under `name`.
  PgResult ExecPrepared(const char* name, const Deadline& deadline, const char* step, const PgParams& params);

  // ExecPrepared in steps, for statements that run on several sessions at
  // once: SendPrepared sends it (the parameters may go once it returns);
  // then, each time the socket is readable, ReadArrived takes what came in
  // and tells whether the whole answer is in `kept`; Collect waits for the
  // rest and returns it (a late answer: cancelled, then PgTransportError).
  // Failures as ExecPrepared.
  void SendPrepared(const char* name, const Deadline& deadline, const char* step, const PgParams& params);
  bool ReadArrived(PgResult& kept, const char* step);
  PgResult Collect(const Deadline& deadline, const char* step, PgResult kept = PgResult());
  // COPY ... FROM STDIN in steps. StartCopy sends the statement: null once
  // the server waits for data, else its answer (a refusal). PutCopyData
  // sends bytes of the stream; EndCopy ends the stream and returns the
  // statement's result. A deadline that passes while the stream waits to go
  // out ends it with an error, cancels and drains as for any statement
  // (PgTransportError). Other failures as Exec.
  PgResult StartCopy(const std::string& text, const Deadline& deadline, const char* step);
  void PutCopyData(const std::string& bytes, const Deadline& deadline, const char* step);
  PgResult EndCopy(const Deadline& deadline, const char* step);
  // The connection's socket, for poll(); -1 once closed.
  int socket() const { return conn_ ? PQsocket(conn_.get()) : -1; }
  // When a wait for an answer must give up so that a cancel still fits
  // before the deadline.
  static Deadline::Clock::time_point AnswerBy(const Deadline& deadline);

  // Sends a statement whose answer no caller waits for (the release of a
  // lock): its answer is read before the session's next statement goes out,
  // within that statement's deadline, and a refusal is logged as a warning.
  void SendUnanswered(const std::string& text, const Deadline& deadline, const char* step);

  // libpq's message for the connection, scrubbed of credentials.
  std::string ErrorText() const;
  // Whether the connection was closed after a failure.
  bool closed() const { return !conn_; }
  // Whether the connection is still open and sound (a server that ended it
  // leaves it open but broken).
  bool usable() const { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }
  // Whether the session is of no further use: closed, broken, or ended by
  // the server while idle (a restart, an administrator's termination), as
  // one poll() of the socket tells without waiting.
  bool Stale() const;
  const std::string& place() const { return place_; }
  // The server process serving this session (0 once closed).
  int backend_pid() const { return conn_ ? PQbackendPID(conn_.get()) : 0; }

 private:
  void Connect(const Deadline& deadline, const std::string& prefix);
  // Throws PgTransportError when the connection was closed after a failure.
  void RequireOpen(const char* step);
  // RequireOpen, then reads the answer SendUnanswered left, within `deadline`.
  void ReadyForStatement(const Deadline& deadline, const char* step);
  void Send(bool queued, const Deadline& deadline, const char* step);
  // Sends what libpq holds, waiting within the deadline.
  void Flush(const Deadline& deadline, const char* step);
  [[noreturn]] void Lost(const char* step);
  // Moves the results that are complete into `kept` (the first failed one
  // stays); true once the last has come. After a failed read of the socket,
  // libpq's next result tells the failure.
  bool TakeResults(PgResult& kept, bool read_failed);
  // The answer once complete: `kept`, or a lost connection.
  PgResult Finish(PgResult kept, const char* step);
  // Waits until the socket is ready for `events` or `until` passes (false).
  bool Wait(short events, Deadline::Clock::time_point until, const char* step);
  // The deadline of `deadline` is near: cancels, drains, or closes; throws.
  [[noreturn]] void GiveUp(const Deadline& deadline, const char* step);
  [[noreturn]] void Fail(const std::string& text);

  PgConninfo conninfo_;
  StoreBounds bounds_;
  std::string place_;  // PgConninfo::Describe(), for messages
  PgConnection conn_;
  const char* unanswered_ = nullptr;  // the step of a statement whose answer is unread
};

}  // namespace tavrel_encrypted_index::internal::backing_store
