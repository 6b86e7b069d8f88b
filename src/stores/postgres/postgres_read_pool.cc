#include "stores/postgres/postgres_read_pool.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <stdexcept>
#include <utility>

#include "base/first_failure.h"
#include "core/logger.h"

namespace tavrel_encrypted_index::internal::backing_store {

PostgresReadPool::PostgresReadPool(const PgConninfo& conninfo, const StoreBounds& bounds,
                                   std::vector<Statement> statements)
    : conninfo_(conninfo), bounds_(bounds), statements_(std::move(statements)) {}

PostgresReadPool::~PostgresReadPool() {
  try {
    std::lock_guard<std::mutex> lock(opening_->mutex);
    opening_->abandoned = true;
  } catch (...) {
  }
}

void PostgresReadPool::Open(const std::shared_ptr<Opening>& opening, const PgConninfo& conninfo,
                            const StoreBounds& bounds, const std::vector<Statement>& statements,
                            size_t count) noexcept {
  std::string failure;
  try {
    for (size_t i = 0; i < count; ++i) {
      auto session = std::make_unique<PostgresSession>(conninfo, bounds, "Postgres connection error");
      for (const Statement& statement : statements) {
        const PgResult prepared = session->Prepare(statement.name, statement.text, statement.parameters,
                                                   session->CallDeadline(), "preparing the batch read");
        if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
          throw std::runtime_error("Failed to prepare the batch read: " + session->ErrorText());
        }
      }
      std::lock_guard<std::mutex> lock(opening->mutex);
      if (opening->abandoned) break;
      opening->opened.push_back(std::move(session));
    }
  } catch (const std::exception& e) {
    try {
      failure = e.what();
    } catch (...) {
      failure = "out of memory";
    }
  } catch (...) {
    failure = "an unknown failure";
  }
  try {
    std::lock_guard<std::mutex> lock(opening->mutex);
    opening->failure = std::move(failure);
    opening->running = false;
  } catch (...) {
  }
}

size_t PostgresReadPool::Ready(size_t wanted) {
  wanted = std::min(wanted, kMaxConnections);
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(opening_->mutex);
    for (auto& session : opening_->opened) sessions_.push_back(std::move(session));
    opening_->opened.clear();
    // A connection the server ended while idle (a restart) would fail the
    // read it is given: it goes, and another is opened in its place. Those
    // just handed over are checked too: one may have waited there since
    // before the server ended it.
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                   [](const std::unique_ptr<PostgresSession>& s) { return s->Stale(); }),
                    sessions_.end());
    failure.swap(opening_->failure);
    if (!failure.empty()) refused_ = true;
    if (!refused_ && !opening_->running && sessions_.size() < wanted) {
      opening_->running = true;
      try {
        std::thread(Open, opening_, conninfo_, bounds_, statements_, wanted - sessions_.size()).detach();
      } catch (const std::system_error&) {
        opening_->running = false;
        refused_ = true;
      }
    }
  }
  if (!failure.empty()) {
    tavrel::EngineLogger().Warning("Large reads stay on fewer PostgreSQL connections: " + failure);
  }
  return std::min(wanted, sessions_.size());
}

size_t PostgresReadPool::open_connections() const {
  std::lock_guard<std::mutex> lock(opening_->mutex);
  return sessions_.size() + opening_->opened.size();
}

std::vector<PgResult> PostgresReadPool::Run(PostgresSession& own, const char* name,
                                            const std::vector<PgParams>& parts, const Deadline& deadline,
                                            const char* step, const std::string& refused) {
  if (parts.size() > sessions_.size() + 1) throw std::logic_error("More parts than open PostgreSQL connections");
  const size_t n = parts.size();
  std::vector<PostgresSession*> on(n);
  for (size_t i = 0; i < n; ++i) on[i] = i == 0 ? &own : sessions_[i - 1].get();
  std::vector<PgResult> kept(n);
  std::vector<char> waiting(n, 0);
  // The failure of the lowest part, whatever part failed first.
  tavrel::FirstFailure failure;
  const auto failed = [&](size_t i) {
    waiting[i] = 0;
    failure.Capture(i, std::current_exception());
  };

  // Every part is sent before any answer is awaited, so the server works
  // them all at once; the first failed send stops the rest.
  for (size_t i = 0; i < n && !failure.Failed(); ++i) {
    try {
      on[i]->SendPrepared(name, deadline, step, parts[i]);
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
  if (!failure.Failed()) {
    for (size_t i = 0; i < n && refusal.empty(); ++i) {
      if (PQresultStatus(kept[i].get()) != PGRES_TUPLES_OK) refusal = refused + on[i]->ErrorText();
    }
  }
  // A connection closed or broken by a failure serves no later read.
  sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                 [](const std::unique_ptr<PostgresSession>& s) { return !s->usable(); }),
                  sessions_.end());
  failure.RethrowIfAny();
  if (!refusal.empty()) tavrel::LogAndThrow(refusal);
  return kept;
}

}  // namespace tavrel_encrypted_index::internal::backing_store
