#include "stores/postgres/postgres_writer_lock.h"

#include "core/logger.h"

namespace tavrel_encrypted_index::internal::backing_store {

std::string PgLockHold::LostText(const std::string& why) const {
  return "Index " + index_name + ": this process lost its writer lock (" + why +
         "); the call stopped and wrote nothing more";
}

std::string PgLockHold::LostNow() const {
  if (!held) return std::string();
  if (session == nullptr || session->Stale()) return LostText("its PostgreSQL connection was closed");
  return std::string();
}

bool PgLockHold::ConfirmedOn(PostgresSession& other, const Deadline& deadline) const {
  // pg_locks shows a bigint advisory key as its high and low 32 bits.
  const std::string text = "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 1 "
                           "AND pid = " + std::to_string(backend_pid) + " AND classid = ((" + key_text +
                           "::bigint >> 32) & 4294967295)::oid AND objid = (" + key_text +
                           "::bigint & 4294967295)::oid;";
  const PgResult result = other.Exec(text, deadline, "confirming the writer lock");
  return PQresultStatus(result.get()) == PGRES_TUPLES_OK && PQntuples(result.get()) == 1 &&
         std::string(PQgetvalue(result.get(), 0, 0)) == "1";
}

namespace {

std::shared_ptr<PgLockHold> HoldOn(PostgresSession& session, const std::string& key_text,
                                   const std::string& index_name) {
  auto hold = std::make_shared<PgLockHold>();
  hold->held = true;
  hold->session = &session;
  hold->backend_pid = session.backend_pid();
  hold->key_text = key_text;
  hold->index_name = index_name;
  return hold;
}

}  // namespace

PostgresWriterLock::PostgresWriterLock(PostgresSession& session, const std::string& key_text,
                                       const std::string& index_name)
    : WriterLock(WriteFences{nullptr, HoldOn(session, key_text, index_name)}),
      session_(session),
      hold_(fences().postgres) {}

PostgresWriterLock::~PostgresWriterLock() {
  try {
    // A closed or lost connection released the lock with the session.
    if (!session_.closed()) {
      // The release goes out without waiting for its answer: a change that
      // failed on a server that stopped answering ends by its own deadline,
      // not by one more here.
      session_.SendUnanswered("SELECT pg_advisory_unlock(" + hold_->key_text + ");", session_.CallDeadline(),
                              "releasing the writer lock");
    }
  } catch (const std::exception& e) {
    try {
      tavrel::EngineLogger().Warning(std::string("Could not release the writer lock: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  hold_->held = false;
  hold_->session = nullptr;
}

}  // namespace tavrel_encrypted_index::internal::backing_store
