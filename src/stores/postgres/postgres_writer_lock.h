// The writer lock of an index kept in PostgreSQL: a session advisory lock
// keyed by the INDEX store's partition id, on that store's connection. The
// server drops it with the session (a process that died, a connection the
// server ended), so a lock lives exactly as long as its session.
//
// The other stores of the index are fenced by it (FenceWrites): while it is
// held, a store whose connection failed opens a new one only when the lock's
// session is still sound, and then first confirms on the new connection that
// the lock's server process still holds it (a restarted or other server
// does not); otherwise the call fails as one that lost its lock.
#pragma once

#include <memory>
#include <string>

#include "stores/keystore.h"
#include "stores/postgres/postgres_session.h"
#include "stores/store_bounds.h"

namespace tavrel_encrypted_index::internal::backing_store {

// What a lock's stores know of it; shared by the lock and the stores it fences.
struct PgLockHold {
  bool held = false;
  const PostgresSession* session = nullptr;  // the session holding it; valid while held
  int backend_pid = 0;                       // that session's server process
  std::string key_text;                      // the advisory lock's key (the partition id)
  std::string index_name;

  // "Index NAME: this process lost its writer lock (" + why + "); the call
  // stopped and wrote nothing more"
  std::string LostText(const std::string& why) const;
  // Empty while held and its session is sound; LostText otherwise.
  std::string LostNow() const;
  // On `session` (another connection to the lock's server): whether the
  // lock's server process still holds it. Failures throw as the session's
  // statements do.
  bool ConfirmedOn(PostgresSession& session, const Deadline& deadline) const;
};

class PostgresWriterLock final : public WriterLock {
 public:
  // Taken on `session` (the lock store's) for the index `index_name`.
  PostgresWriterLock(PostgresSession& session, const std::string& key_text, const std::string& index_name);
  // Releases the lock without waiting for the answer (read before the
  // session's next statement); a closed session released it already.
  ~PostgresWriterLock() override;
  std::string LostMessage() const override { return hold_->LostNow(); }
  const std::shared_ptr<PgLockHold>& hold() const { return hold_; }

 private:
  PostgresSession& session_;
  std::shared_ptr<PgLockHold> hold_;
};

}  // namespace tavrel_encrypted_index::internal::backing_store
