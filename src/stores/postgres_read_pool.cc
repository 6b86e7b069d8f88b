#include "stores/postgres_read_pool.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/logger.h"

namespace tavrel_encrypted_index::internal::backing_store {

PostgresReadPool::PostgresReadPool(const PgConninfo& conninfo, const StoreBounds& bounds, const char* name,
                                   std::string statement)
    : conninfo_(conninfo), bounds_(bounds), name_(name), statement_(std::move(statement)) {}

size_t PostgresReadPool::Ready(size_t wanted, const Deadline& deadline) {
  wanted = std::min(wanted, kMaxConnections);
  while (sessions_.size() < wanted && !refused_) {
    // Opening a connection ends within the connect bound and the time the call has left.
    StoreBounds bounds = bounds_;
    bounds.connect = std::min(bounds.connect, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline.end() - Deadline::Clock::now()));
    if (bounds.connect.count() <= 0) break;
    try {
      auto session = std::make_unique<PostgresSession>(conninfo_, bounds, "Postgres connection error");
      const PgResult prepared =
          session->Prepare(name_, statement_, 1, session->CallDeadline(), "preparing the batch read");
      if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
        throw std::runtime_error("Failed to prepare the batch read: " + session->ErrorText());
      }
      sessions_.push_back(std::move(session));
    } catch (const std::runtime_error& e) {
      refused_ = true;
      tavrel::EngineLogger().Warning(std::string("Large reads stay on fewer PostgreSQL connections: ") + e.what());
    }
  }
  return std::min(wanted, sessions_.size());
}

std::vector<PgResult> PostgresReadPool::Run(PostgresSession& own, const std::vector<PgParams>& parts,
                                            const Deadline& deadline, const char* step, const std::string& refused) {
  if (parts.size() > sessions_.size() + 1) throw std::logic_error("More parts than open PostgreSQL connections");
  const size_t n = parts.size();
  std::vector<PostgresSession*> on(n);
  for (size_t i = 0; i < n; ++i) on[i] = i == 0 ? &own : sessions_[i - 1].get();
  std::vector<PgResult> kept(n);
  std::vector<char> waiting(n, 0);
  std::exception_ptr failure;
  const auto failed = [&](size_t i) {
    waiting[i] = 0;
    if (!failure) failure = std::current_exception();
  };

  // Every part is sent before any answer is awaited, so the server works
  // them all at once; the first failed send stops the rest.
  for (size_t i = 0; i < n && !failure; ++i) {
    try {
      on[i]->SendPrepared(name_, deadline, step, parts[i]);
      waiting[i] = 1;
    } catch (...) {
      failed(i);
    }
  }

  // Answers are read from whichever socket has data, so no server waits on
  // a full socket while another part is read. When nothing more comes in
  // time (or poll fails), each waiting part ends on its own bounded wait:
  // its answer, or a cancel.
  const Deadline::Clock::time_point until = PostgresSession::AnswerBy(deadline);
  std::vector<pollfd> sockets;
  std::vector<size_t> owner;
  for (;;) {
    sockets.clear();
    owner.clear();
    for (size_t i = 0; i < n; ++i) {
      if (!waiting[i]) continue;
      try {
        if (on[i]->ReadArrived(kept[i], step)) {
          waiting[i] = 0;
        } else {
          sockets.push_back({on[i]->socket(), POLLIN, 0});
          owner.push_back(i);
        }
      } catch (...) {
        failed(i);
      }
    }
    if (sockets.empty()) break;
    const int ready = ::poll(sockets.data(), sockets.size(), Deadline::MillisecondsUntil(until));
    if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
    for (const size_t i : owner) {
      try {
        kept[i] = on[i]->Collect(deadline, step, std::move(kept[i]));
      } catch (...) {
        failed(i);
      }
      waiting[i] = 0;
    }
    break;
  }

  std::string refusal;
  if (!failure) {
    for (size_t i = 0; i < n && refusal.empty(); ++i) {
      if (PQresultStatus(kept[i].get()) != PGRES_TUPLES_OK) refusal = refused + on[i]->ErrorText();
    }
  }
  // A connection closed or broken by a failure serves no later read.
  sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                 [](const std::unique_ptr<PostgresSession>& s) { return !s->usable(); }),
                  sessions_.end());
  if (failure) std::rethrow_exception(failure);
  if (!refusal.empty()) tavrel::LogAndThrow(refusal);
  return kept;
}

}  // namespace tavrel_encrypted_index::internal::backing_store
