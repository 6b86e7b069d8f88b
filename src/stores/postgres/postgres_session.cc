/*
 * Drives one libpq connection through non-blocking sends and poll() waits, each bounded by the
 * deadline of the operation it serves. Connect steps PQconnectPoll until the session is up,
 * switches to non-blocking mode and sets the server's statement_timeout. A statement goes through
 * ReadyForStatement (which reads an answer SendUnanswered left), then Send and Flush, then
 * Collect, which alternates TakeResults and Wait until libpq has no further result; Finish turns
 * an empty answer into a lost connection. When a wait reaches AnswerBy, GiveUp cancels and drains,
 * closing the connection when that fails, and throws. A reset conn_ is the shared state that makes
 * every later call stop at RequireOpen.
 */
#include "stores/postgres/postgres_session.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/logger.h"

namespace tavrel_encrypted_index::internal::backing_store {

namespace {

using std::chrono::milliseconds;
using Clock = Deadline::Clock;

// Added to bounds_.call for the server's statement_timeout; a 30000 ms call bound gives 31000 ms.
constexpr milliseconds kServerBackstop{1000};
// Passed to PQputCopyEnd by GiveUp to end a COPY that still takes data, so the server fails it
// with this text.
constexpr const char* kCopyAbandoned = "the client gave up on this COPY";

// The part of a deadline kept back for cancelling a statement that is late.
milliseconds CancelAllowance(const Deadline& deadline) {
  // A 5000 ms bound keeps 500 ms back; a 20000 ms bound would keep 2000 ms but is capped at 1000
  // ms.
  return std::min(milliseconds(1000), deadline.bound() / 10);
}

// What the connection was doing when its time ran out.
const char* ConnectStep(PGconn* conn) {
  // Read at the moment the connect deadline passed, to name the stage in Connect's time-out
  // message; statuses not listed fall to "session start".
  switch (PQstatus(conn)) {
    case CONNECTION_STARTED:
      return "the TCP connection";
    case CONNECTION_MADE:
      return "the startup message";
    case CONNECTION_SSL_STARTUP:
      // libpq first asks whether the server speaks TLS (sslmode prefer, the
      // default, too); a TLS session exists only once the server said yes.
      return PQgetssl(conn) != nullptr ? "the TLS handshake" : "the wait for the server's first answer";
    case CONNECTION_GSS_STARTUP:
      return "the GSSAPI handshake";
    case CONNECTION_AWAITING_RESPONSE:
    case CONNECTION_AUTH_OK:
      return "authentication and session start";
    default:
      return "session start";
  }
}

// Lets a unique_ptr free the PGcancel; after the move into the thread's lambda it is freed when
// that thread ends, or here when the thread cannot start.
struct CancelFree {
  void operator()(PGcancel* cancel) const { PQfreeCancel(cancel); }
};

// Whether the server confirmed a cancel request before `until`. libpq's
// PQcancel waits for the server without a bound, so it runs on a thread of
// its own that outlives this call when the server does not answer (it ends
// when the server answers or drops the request).
bool CancelRunningStatement(PGconn* conn, Clock::time_point until) {
  // Shared by shared_ptr between this call and the detached thread, so the thread can still write
  // it after this call has returned.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    bool sent = false;
  };
  std::unique_ptr<PGcancel, CancelFree> cancel(PQgetCancel(conn));
  // No cancel object means no confirmation, so GiveUp closes the connection.
  if (!cancel) return false;
  auto outcome = std::make_shared<Outcome>();
  try {
    std::thread([outcome, cancel = std::move(cancel)]() {
      // An exception leaving a thread's function would call std::terminate, so everything is
      // caught here.
      try {
        char error[256];
        const bool sent = PQcancel(cancel.get(), error, sizeof(error)) == 1;
        std::lock_guard<std::mutex> lock(outcome->mutex);
        outcome->done = true;
        outcome->sent = sent;
        outcome->done_signal.notify_all();
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // A thread that cannot start counts as an unconfirmed cancel.
    return false;
  }
  std::unique_lock<std::mutex> lock(outcome->mutex);
  // Returns at `until` even when the thread has not finished; the predicate also absorbs spurious
  // wake-ups.
  outcome->done_signal.wait_until(lock, until, [&] { return outcome->done; });
  // done without sent means PQcancel ran but could not deliver the request.
  return outcome->done && outcome->sent;
}

// The server's DETAIL field quotes the rows a statement failed on ("Failing
// row contains (<key>, <value>, ...)", "Key (key)=(<key>) already exists"):
// item keys and stored bytes, which never go into a message or a log line.
// The field runs until the next field of the message or its end.
std::string WithoutRowDetail(const std::string& text) {
  // Line prefixes that close a DETAIL block, so a DETAIL spanning several lines is dropped up to
  // the next of these.
  static constexpr const char* kNextFields[] = {"HINT:", "CONTEXT:", "QUERY:", "LINE ", "LOCATION:", "ERROR:",
                                                "FATAL:", "STATEMENT:"};
  std::string kept;
  kept.reserve(text.size());
  bool in_detail = false;
  size_t start = 0;
  // Each line keeps its newline; a last line without one runs to the end of the text.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + start, end - start);
    // rfind(x, 0) == 0 is a starts-with test. "ERROR: dup\nDETAIL: Key (key)=(k1) already
    // exists.\n" keeps only "ERROR: dup\n".
    if (line.rfind("DETAIL:", 0) == 0) {
      in_detail = true;
    } else if (in_detail) {
      // The line that opens the next field is itself kept.
      for (const char* field : kNextFields) {
        if (line.rfind(field, 0) == 0) in_detail = false;
      }
    }
    if (!in_detail) kept.append(line);
    start = end;
  }
  return kept;
}

// The statuses that TakeResults keeps in place of any later result.
bool IsFailure(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE;
}

}  // namespace

// conninfo_ is declared before place_, so Describe() runs on the initialised copy; the connect
// deadline is the connection string's connect_timeout when it has one, else bounds_.connect.
PostgresSession::PostgresSession(const PgConninfo& conninfo, const StoreBounds& bounds, const std::string& prefix)
    : conninfo_(conninfo), bounds_(bounds), place_(conninfo_.Describe()) {
  Connect(Deadline(conninfo_.ConnectTimeout().value_or(bounds_.connect)), prefix);
}

void PostgresSession::RequireOpen(const char* step) {
  if (!conn_) {
    Fail(std::string("PostgreSQL connection was closed after an earlier failure (") + step + ", " + place_ + ")");
  }
}

bool PostgresSession::Stale() const {
  if (!usable()) return true;
  // A zero timeout makes this a check of events already pending; it never waits.
  pollfd p{PQsocket(conn_.get()), POLLRDHUP, 0};
  if (p.fd < 0) return true;
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // A readable socket with no hang-up (a notice, say) does not count as stale.
  return ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void PostgresSession::ReadyForStatement(const Deadline& deadline, const char* step) {
  RequireOpen(step);
  if (unanswered_ == nullptr) return;
  const char* earlier = unanswered_;
  // Cleared before reading, so a throw from Collect does not make the next statement read the same
  // answer again.
  unanswered_ = nullptr;
  const PgResult result = Collect(deadline, earlier);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    // A refused earlier statement is only logged; the statement now being prepared still goes out.
    tavrel::EngineLogger().Warning(std::string("PostgreSQL refused ") + earlier + ": " + ErrorText());
  }
}

void PostgresSession::SendUnanswered(const std::string& text, const Deadline& deadline, const char* step) {
  ReadyForStatement(deadline, step);
  Send(PQsendQuery(conn_.get(), text.c_str()) == 1, deadline, step);
  // Set only after Send returned, so a send that threw leaves nothing marked unanswered.
  unanswered_ = step;
}

void PostgresSession::Fail(const std::string& text) {
  tavrel::EngineLogger().Error(text);
  throw PgTransportError(text);
}

std::string PostgresSession::ErrorText() const {
  // Row detail is cut before Scrub; with no connection there is no libpq message to read.
  return conn_ ? conninfo_.Scrub(WithoutRowDetail(PgErrorMessage(conn_.get()))) : "the connection was closed";
}

void PostgresSession::Connect(const Deadline& deadline, const std::string& prefix) {
  conn_.reset(PQconnectStartParams(conninfo_.keywords().data(), conninfo_.values().data(), 0));
  if (!conn_) throw std::runtime_error(prefix + ": out of memory");
  // A connection that is not already bad is polled as if PQconnectPoll had last returned
  // PGRES_POLLING_WRITING, as libpq requires.
  PostgresPollingStatusType state = PQstatus(conn_.get()) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) {
      const std::string text = prefix + ": " + ErrorText();
      conn_.reset();
      throw std::runtime_error(text);
    }
    const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    // deadline.end() is fixed for the whole loop, so TCP, TLS and authentication share one bound.
    if (!Wait(events, deadline.end(), "connecting")) {
      const std::string text = prefix + ": timed out after " + std::to_string(deadline.bound().count()) +
                               " ms during " + ConnectStep(conn_.get()) + " (" + place_ + ")";
      conn_.reset();
      throw std::runtime_error(text);
    }
    state = PQconnectPoll(conn_.get());
  }
  // Sends and flushes of statements rely on this; without it PQsendQuery and PQflush could block
  // past any deadline.
  if (PQsetnonblocking(conn_.get(), 1) != 0) {
    const std::string text = prefix + ": " + ErrorText();
    conn_.reset();
    throw std::runtime_error(text);
  }
  // The server ends a statement of this session that runs longer than any
  // call may: a second after this side would have cancelled it, so it only
  // acts when this side cannot (its process or connection gone).
  const std::string setting =
      "SET statement_timeout = " + std::to_string((bounds_.call + kServerBackstop).count()) + ";";
  // Runs under the connect deadline, so setting the time-out counts within the connect bound.
  const PgResult result = Exec(setting, deadline, "setting the statement time-out");
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    const std::string text = prefix + ": could not set the statement time-out: " + ErrorText();
    conn_.reset();
    throw std::runtime_error(text);
  }
}

bool PostgresSession::Wait(short events, Clock::time_point until, const char* step) {
  const int socket = PQsocket(conn_.get());
  if (socket < 0) Fail(std::string("PostgreSQL connection has no socket while ") + step + " (" + place_ + ")");
  pollfd p{socket, events, 0};
  for (;;) {
    // Each retry after EINTR recomputes the time left to `until`.
    const int ready = ::poll(&p, 1, Deadline::MillisecondsUntil(until));
    if (ready > 0) return true;  // errors and hang-ups show in libpq's next read or write
    if (ready == 0) return false;
    if (errno != EINTR) {
      Fail(std::string("PostgreSQL connection failed while ") + step + ": " + std::system_category().message(errno));
    }
  }
}

PgResult PostgresSession::Exec(const std::string& text, const Deadline& deadline, const char* step,
                               const PgParams& params) {
  ReadyForStatement(deadline, step);
  // No parameters but a binary result still needs PQsendQueryParams, the only one of the two that
  // can ask for binary; null parameter types let the server infer them.
  const bool simple = params.count == 0 && params.result_format == 0;
  const int queued = simple ? PQsendQuery(conn_.get(), text.c_str())
                            : PQsendQueryParams(conn_.get(), text.c_str(), params.count, nullptr, params.values,
                                                params.lengths, params.formats, params.result_format);
  Send(queued == 1, deadline, step);
  return Collect(deadline, step);
}

PgResult PostgresSession::Prepare(const char* name, const std::string& text, int parameters,
                                  const Deadline& deadline, const char* step) {
  if (!conn_) {
    Fail(std::string("PostgreSQL connection was closed after an earlier failure (") + step + ", " + place_ + ")");
  }
  ReadyForStatement(deadline, step);
  // Null parameter types let the server infer them.
  Send(PQsendPrepare(conn_.get(), name, text.c_str(), parameters, nullptr) == 1, deadline, step);
  return Collect(deadline, step);
}

PgResult PostgresSession::ExecPrepared(const char* name, const Deadline& deadline, const char* step,
                                       const PgParams& params) {
  // Both steps run on this one session; callers spreading statements over several sessions call
  // them separately.
  SendPrepared(name, deadline, step, params);
  return Collect(deadline, step);
}

void PostgresSession::Lost(const char* step) {
  // The text is built before conn_.reset(), since ErrorText() reads the connection.
  const std::string text =
      std::string("PostgreSQL connection lost while ") + step + ": " + ErrorText() + " (" + place_ + ")";
  conn_.reset();
  Fail(text);
}

void PostgresSession::Send(bool queued, const Deadline& deadline, const char* step) {
  // libpq refusing to queue a statement is treated as a broken connection.
  if (!queued) Lost(step);
  Flush(deadline, step);
}

void PostgresSession::Flush(const Deadline& deadline, const char* step) {
  // Flushing gives up at AnswerBy, not at the deadline itself, so GiveUp still has time for a
  // cancel.
  const Clock::time_point until = AnswerBy(deadline);
  for (;;) {
    const int flushed = PQflush(conn_.get());
    if (flushed == 0) return;
    if (flushed < 0) Lost(step);
    // Waiting for reads as well and consuming input keeps the server from stalling on a full send
    // buffer while this side is still writing.
    if (!Wait(POLLIN | POLLOUT, until, step)) GiveUp(deadline, step);
    if (PQconsumeInput(conn_.get()) == 0) Lost(step);
  }
}

PgResult PostgresSession::StartCopy(const std::string& text, const Deadline& deadline, const char* step) {
  ReadyForStatement(deadline, step);
  Send(PQsendQuery(conn_.get(), text.c_str()) == 1, deadline, step);
  const Clock::time_point until = AnswerBy(deadline);
  while (PQisBusy(conn_.get()) == 1) {
    if (!Wait(POLLIN, until, step)) GiveUp(deadline, step);
    // PQisBusy stays 1 after a failed read, so the loop must be left here.
    if (PQconsumeInput(conn_.get()) == 0) break;  // PQgetResult then reports the failure
  }
  PgResult first(PQgetResult(conn_.get()));
  // The COPY_IN result is freed on return; the null answer tells the caller to stream data.
  if (first && PQresultStatus(first.get()) == PGRES_COPY_IN) return PgResult();
  // A refusal or other answer is passed in so Collect reads any results after it.
  return Collect(deadline, step, std::move(first));
}

void PostgresSession::PutCopyData(const std::string& bytes, const Deadline& deadline, const char* step) {
  RequireOpen(step);
  // PQputCopyData takes an int length.
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    throw std::length_error("Too much data for one piece of a COPY stream");
  }
  // libpq grows its buffer to take the bytes; they are sent before the
  // next piece is made, so one piece at a time is held twice.
  if (PQputCopyData(conn_.get(), bytes.data(), static_cast<int>(bytes.size())) != 1) Lost(step);
  Flush(deadline, step);
}

PgResult PostgresSession::EndCopy(const Deadline& deadline, const char* step) {
  RequireOpen(step);
  // A null message ends the stream normally; the COPY's result then follows.
  if (PQputCopyEnd(conn_.get(), nullptr) != 1) Lost(step);
  Flush(deadline, step);
  return Collect(deadline, step);
}

Deadline::Clock::time_point PostgresSession::AnswerBy(const Deadline& deadline) {
  // A 5000 ms deadline gives up waiting 500 ms before it ends.
  return deadline.end() - CancelAllowance(deadline);
}

bool PostgresSession::TakeResults(PgResult& kept, bool read_failed) {
  for (;;) {
    // After a failed read the busy check is skipped so PQgetResult reports the failure rather than
    // waiting.
    if (!read_failed && PQisBusy(conn_.get()) == 1) return false;
    PgResult next(PQgetResult(conn_.get()));
    if (!next) return true;
    // Results OK, failed, OK leave the failed one in `kept`; with no failure the last result is
    // kept.
    if (!kept || !IsFailure(kept.get())) kept = std::move(next);
  }
}

PgResult PostgresSession::Finish(PgResult kept, const char* step) {
  // No result at all is what libpq gives on a broken connection.
  if (!kept) {
    const std::string text =
        std::string("PostgreSQL connection lost while ") + step + ": " + ErrorText() + " (" + place_ + ")";
    conn_.reset();
    Fail(text);
  }
  return kept;
}

PgResult PostgresSession::Collect(const Deadline& deadline, const char* step, PgResult kept) {
  RequireOpen(step);
  const Clock::time_point until = AnswerBy(deadline);
  bool read_failed = false;
  while (!TakeResults(kept, read_failed)) {
    if (!Wait(POLLIN, until, step)) GiveUp(deadline, step);
    // The failed read is handed to TakeResults rather than thrown here, so libpq's own error
    // result is kept.
    read_failed = PQconsumeInput(conn_.get()) == 0;
  }
  return Finish(std::move(kept), step);
}

void PostgresSession::SendPrepared(const char* name, const Deadline& deadline, const char* step,
                                   const PgParams& params) {
  ReadyForStatement(deadline, step);
  Send(PQsendQueryPrepared(conn_.get(), name, params.count, params.values, params.lengths, params.formats,
                           params.result_format) == 1,
       deadline, step);
}

bool PostgresSession::ReadArrived(PgResult& kept, const char* step) {
  RequireOpen(step);
  // Reads only what already arrived, without waiting; `kept` holds partial results between calls.
  const bool read_failed = PQconsumeInput(conn_.get()) == 0;
  if (!TakeResults(kept, read_failed)) return false;
  kept = Finish(std::move(kept), step);
  return true;
}

void PostgresSession::GiveUp(const Deadline& deadline, const char* step) {
  // The cancel may use the full deadline, the allowance AnswerBy kept back.
  bool usable = CancelRunningStatement(conn_.get(), deadline.end());
  // The cancelled statement still answers (with an error); the connection is
  // usable again once every result of it has been read.
  while (usable) {
    if (PQisBusy(conn_.get()) == 1) {
      // Any failed wait or read while draining ends the loop with the connection marked unusable.
      usable = Wait(POLLIN, deadline.end(), step) && PQconsumeInput(conn_.get()) == 1;
      continue;
    }
    PgResult rest(PQgetResult(conn_.get()));
    // No further result means the cancelled statement has answered in full.
    if (!rest) break;
    // A COPY that still takes data is ended with an error; its answer follows.
    if (PQresultStatus(rest.get()) == PGRES_COPY_IN && PQputCopyEnd(conn_.get(), kCopyAbandoned) != 1) usable = false;
  }
  // The COPY end just queued must have gone out and the connection must still be sound.
  if (usable) usable = PQflush(conn_.get()) == 0 && PQstatus(conn_.get()) == CONNECTION_OK;
  if (!usable) conn_.reset();
  // Throws in every case; the message tells whether the connection survived.
  Fail(std::string("PostgreSQL did not answer within ") + std::to_string(deadline.bound().count()) + " ms while " +
       step + (usable ? "; the statement was cancelled" : "; the connection was closed") + " (" + place_ + ")");
}

}  // namespace tavrel_encrypted_index::internal::backing_store
