// PostgresKeystore: construction, config items, counts and deletion. The item
// operations are in postgres_keystore_items.cc.
#include "stores/postgres/postgres_keystore.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <stdexcept>

#include "core/logger.h"
#include "stores/config_entries.h"
#include "stores/location_settings.h"
#include "stores/postgres/postgres_conninfo.h"
#include "stores/postgres/postgres_tables.h"

namespace tavrel_encrypted_index::internal::backing_store {

using tavrel::EngineLogger;
using tavrel::LogAndThrow;

namespace {

constexpr uint64_t kBit63 = uint64_t{1} << 63;
constexpr const char* kCounterMapKeyText = "18446744073709551615";  // the engine's counter-map key

// The table of a location that carries both settings it needs; the
// connection string is asked for first.
const std::string& TableOfUsableLocation(const tavrel::DBConfig& config) {
  RequiredConnectionString(config);
  return RequiredTableName(config);
}

}  // namespace

PostgresKeystore::PostgresKeystore(const tavrel::DBConfig& config, const std::string& index_name,
                                   uint64_t index_hash, int kind)
    : PlainSpeedHooks(static_cast<Keystore&>(*this)),
      index_name_(index_name),
      hashed_index_name_(PartitionId(index_hash, kind) & ~kBit63),
      table_name_(TableOfUsableLocation(config)),
      kind_(static_cast<BackingStoreKind>(kind)),
      partition_text_(std::to_string(hashed_index_name_)) {
  const std::string& connection_string = *config.connection_string;
  // Table names reach statement texts: refuse a doubtful one before connecting.
  CheckTableName(table_name_);
  RefuseNulByte(index_name_, "Index names");
  conninfo_.emplace(PgConninfo::Parse(connection_string));

  try {
    session_ = std::make_unique<PostgresSession>(*conninfo_, CurrentStoreBounds(), "Postgres connection error");
  } catch (const std::runtime_error& e) {
    EngineLogger().Critical(e.what());
    throw;
  }
  insert_head_ = "INSERT INTO " + table_name_ + " (key, value, index_name) VALUES ";
  // The update of a conflicting row is limited to this partition, so a write
  // never takes over a row of another index sharing the table; the row count
  // the server reports then shows it.
  insert_tail_ = " ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, index_name = EXCLUDED.index_name WHERE " +
                 table_name_ + ".index_name = EXCLUDED.index_name;";
  // The key set reaches the plan through a sub-select, so the planner never
  // sees its size: the first executions of a prepared statement are planned
  // for their parameters, and a plan made for thousands of keys scans the
  // whole table (and takes milliseconds to make) where the index lookups
  // take about half the time (bench/run.sh postgres: cold batches).
  select_text_ = "SELECT key, value, ctid FROM " + table_name_ +
                 " WHERE key = ANY(CAST((SELECT $1::text[]) AS text[])) AND index_name = " + partition_text_ + ";";
  place_text_ = "SELECT key, value, ctid FROM " + table_name_ +
                " WHERE ctid = ANY(CAST((SELECT $1::tid[]) AS tid[])) AND index_name = " + partition_text_ + ";";
  copy_text_ = "COPY " + table_name_ + " (key, value, index_name) FROM STDIN (FORMAT binary);";
  scan_text_ = ScanStatementText(table_name_, partition_text_);
  read_pool_ = MakeReadPool();
  const Deadline deadline = session_->CallDeadline();
  if (config.create_missing_table) {
    EnsureTable(*session_, deadline, table_name_, kind_ == BackingStoreKind::CONFIG);
  } else if (!TableExists(*session_, deadline, table_name_)) {
    return;  // opened to read a stored index: the table is made by the first write
  }
  PrepareWrites(deadline);
}

void PostgresKeystore::PrepareWrites(const Deadline& deadline) {
  table_ready_ = true;
  if (kind_ == BackingStoreKind::CONFIG) return;
  const std::string prepared = "INSERT INTO " + table_name_ + " (key, value, index_name) SELECT r.key, r.value, " +
                               partition_text_ + " FROM unnest($1::text[], $2::bytea[]) AS r(key, value)" + insert_tail_;
  PgResult result = session_->Prepare(kBatchUpsertName, prepared, 2, deadline, "preparing the batch insert");
  // The server looks for the unique key of the conflict clause only when it
  // plans the statement: plan it once (nothing runs) so a table that cannot
  // take the writes is refused here rather than at the first write.
  if (PQresultStatus(result.get()) == PGRES_COMMAND_OK) {
    result = session_->Exec(std::string("EXPLAIN EXECUTE ") + kBatchUpsertName + "('{}', '{}');", deadline,
                            "preparing the batch insert");
  }
  if (PQresultStatus(result.get()) == PGRES_COMMAND_OK || PQresultStatus(result.get()) == PGRES_TUPLES_OK) {
    result = session_->Prepare(kBatchSelectName, select_text_, 1, deadline, "preparing the batch read");
  }
  if (PQresultStatus(result.get()) == PGRES_COMMAND_OK) {
    result = session_->Prepare(kScanSelectName, scan_text_, 3, deadline, "preparing the batch read");
  }
  if (PQresultStatus(result.get()) == PGRES_COMMAND_OK) {
    result = session_->Prepare(kPlaceSelectName, place_text_, 1, deadline, "preparing the batch read");
  }
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK && PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    table_ready_ = false;
    LogAndThrow("Failed to prepare batch insert statement: " + session_->ErrorText());
  }
}

bool PostgresKeystore::TableMissing(const Deadline& deadline) {
  if (table_ready_) return false;
  if (!TableExists(*session_, deadline, table_name_)) return true;
  PrepareWrites(deadline);
  return false;
}

void PostgresKeystore::ReadyForWrites(const Deadline& deadline) {
  if (table_ready_) return;
  EnsureTable(*session_, deadline, table_name_, kind_ == BackingStoreKind::CONFIG);
  PrepareWrites(deadline);
}

PostgresKeystore::~PostgresKeystore() = default;

void PostgresKeystore::FailSharedTable() const {
  LogAndThrow("Table " + table_name_ +
              " holds an entry of another index under the same key: each index needs its own table for its index "
              "and data stores");
}

void PostgresKeystore::CheckFreeForNewIndex() {
  const Deadline deadline = BeginCall();
  if (TableMissing(deadline)) return;
  const std::string text = "SELECT index_name FROM " + table_name_ + " WHERE key = $1;";
  const char* values[] = {kCounterMapKeyText};
  PgResult result = session_->Exec(text, deadline, "reading the counter map's owner", {1, values});
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    LogAndThrow("Postgres get_item error: " + session_->ErrorText());
  }
  if (PQntuples(result.get()) > 0 && partition_text_ != PQgetvalue(result.get(), 0, 0)) FailSharedTable();
}

// ---------------------------------------------------------------------------
// Writer lock

void PostgresKeystore::FenceWrites(const WriterLock* lock) {
  fence_ = lock != nullptr ? lock->fences().postgres : nullptr;
}

const PgLockHold* PostgresKeystore::HeldLock() const {
  if (own_lock_ && own_lock_->held) return own_lock_.get();
  if (fence_ && fence_->held) return fence_.get();
  return nullptr;
}

Deadline PostgresKeystore::BeginCall() {
  if (!session_->Stale()) return session_->CallDeadline();
  // The call that met the failure failed with it; this one starts on a new
  // connection. Under the writer lock only while the lock's session is
  // sound, and once the new connection confirms that the lock is still held
  // there: a server that dropped this connection may have dropped the lock's
  // too, and another writer may hold it now.
  const PgLockHold* lock = HeldLock();
  const std::string lost = lock != nullptr ? lock->LostNow() : std::string();
  if (!lost.empty()) LogAndThrow(lost);
  Reconnect();
  const Deadline deadline = session_->CallDeadline();
  if (lock != nullptr && !lock->ConfirmedOn(*session_, deadline)) {
    LogAndThrow(lock->LostText("the server no longer holds it for this process"));
  }
  return deadline;
}

void PostgresKeystore::Reconnect() {
  std::unique_ptr<PostgresSession> fresh;
  try {
    fresh = std::make_unique<PostgresSession>(*conninfo_, CurrentStoreBounds(),
                                              "PostgreSQL connection could not be opened again after an earlier failure");
  } catch (const std::runtime_error& e) {
    EngineLogger().Error(e.what());
    throw PgTransportError(e.what());
  }
  session_ = std::move(fresh);
  read_pool_ = MakeReadPool();
  if (table_ready_) PrepareWrites(session_->CallDeadline());
}

std::unique_ptr<PostgresReadPool> PostgresKeystore::MakeReadPool() const {
  return std::make_unique<PostgresReadPool>(
      *conninfo_, CurrentStoreBounds(),
      std::vector<PostgresReadPool::Statement>{
          {kBatchSelectName, select_text_, 1}, {kScanSelectName, scan_text_, 3}, {kPlaceSelectName, place_text_, 1}});
}

namespace {

// Past the lock's own wait, the time the server may take to say it ran out.
constexpr std::chrono::milliseconds kLockAnswerAllowance{1000};

}  // namespace

std::unique_ptr<WriterLock> PostgresKeystore::LockWriters(const std::string& index_name,
                                                          std::chrono::milliseconds wait) {
  // One implicit transaction: a failed wait also undoes the timeout setting,
  // and a successful one puts it back to none before the lock is used.
  const std::string text = "SET lock_timeout = " + std::to_string(std::max<int64_t>(1, wait.count())) +
                           "; SELECT pg_advisory_lock(" + partition_text_ + "); SET lock_timeout = 0;";
  // The wait has a bound of its own: the server's lock_timeout, and on this
  // side the same wait plus a moment for the answer (no longer than a call).
  BeginCall();
  const Deadline deadline(std::min(wait + kLockAnswerAllowance, CurrentStoreBounds().call));
  PgResult result = session_->Exec(text, deadline, "taking the writer lock");
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    if (state != nullptr && std::string(state) == "55P03") {
      LogAndThrow("Index " + index_name + " is being changed by another process: its writer lock was not free within " +
                  std::to_string(wait.count()) + " ms; nothing was written");
    }
    LogAndThrow("Could not take the writer lock of index " + index_name + ": " + session_->ErrorText());
  }
  auto lock = std::make_unique<PostgresWriterLock>(*session_, partition_text_, index_name);
  own_lock_ = lock->hold();
  return lock;
}

// ---------------------------------------------------------------------------
// Config items

void PostgresKeystore::PushConfigItem(const std::string& name, const std::vector<uint8_t>& bytes) {
  if (kind_ != BackingStoreKind::CONFIG) {
    EngineLogger().Error("Cannot store config items in a non-config keystore");
    throw std::invalid_argument("Cannot store config items in a non-config keystore");
  }
  RefuseNulByte(name, "Config item names");
  const Deadline deadline = BeginCall();
  ReadyForWrites(deadline);
  const std::string text = "INSERT INTO " + table_name_ +
                           " (index_name, config) VALUES ($1, $2) ON CONFLICT (index_name) DO UPDATE SET config = "
                           "EXCLUDED.config;";
  static const char kEmpty[] = "";
  const char* values[] = {name.data(), bytes.empty() ? kEmpty : reinterpret_cast<const char*>(bytes.data())};
  const int lengths[] = {static_cast<int>(name.size()), static_cast<int>(bytes.size())};
  const int formats[] = {0, 1};
  PgResult result = session_->Exec(text, deadline, "writing a config item", {2, values, lengths, formats});
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    throw std::runtime_error("Postgres put_item error: " + session_->ErrorText());
  }
}

std::vector<uint8_t> PostgresKeystore::LoadConfigItem(const std::string& name) {
  RefuseNulByte(name, "Config item names");
  const Deadline deadline = BeginCall();
  PgResult result;
  if (!TableMissing(deadline)) {
    const std::string text = "SELECT config FROM " + table_name_ + " WHERE index_name = $1;";
    const char* values[] = {name.data()};
    const int lengths[] = {static_cast<int>(name.size())};
    const int formats[] = {0};
    result = session_->Exec(text, deadline, "reading a config item", {1, values, lengths, formats, 1});
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      LogAndThrow("Postgres get_item error: " + session_->ErrorText());
    }
  }
  if (!result || PQntuples(result.get()) != 1) {
    EngineLogger().Error("Index name '" + name + "' does not exist in Postgres.");
    const std::string index = name.size() < 4 ? name : name.substr(0, name.size() - 4);
    throw std::runtime_error("Index name '" + index + "' does not exist in Postgres.");
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(PQgetvalue(result.get(), 0, 0));
  return std::vector<uint8_t>(bytes, bytes + PQgetlength(result.get(), 0, 0));
}

bool PostgresKeystore::ConfigItemExists(const std::string& name) {
  RefuseNulByte(name, "Config item names");
  const Deadline deadline = BeginCall();
  if (TableMissing(deadline)) return false;
  const std::string text = "SELECT EXISTS(SELECT 1 FROM " + table_name_ + " WHERE index_name = $1)";
  const char* values[] = {name.c_str()};
  PgResult result = session_->Exec(text, deadline, "looking up a config item", {1, values});
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    LogAndThrow("PostgreSQL query error: " + session_->ErrorText());
  }
  return PQntuples(result.get()) > 0 && std::string(PQgetvalue(result.get(), 0, 0)) == "t";
}

// ---------------------------------------------------------------------------
// Counts and deletion

uint64_t PostgresKeystore::GetItemCount() {
  if (kind_ == BackingStoreKind::CONFIG) return 0;  // config items are no entries of a partition
  const Deadline deadline = BeginCall();
  if (TableMissing(deadline)) return 0;
  const std::string text = "SELECT COUNT(*) FROM " + table_name_ + " WHERE index_name = " + partition_text_ + ";";
  PgResult result = session_->Exec(text, deadline, "counting items");
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) < 1) {
    LogAndThrow("Failed to count items in Postgres: " + session_->ErrorText());
  }
  const char* count = PQgetvalue(result.get(), 0, 0);
  uint64_t value = 0;
  std::from_chars(count, count + PQgetlength(result.get(), 0, 0), value);
  return value;
}

void PostgresKeystore::DeleteIndex() {
  places_.Clear();
  auto& log = EngineLogger();
  log.Info("Deleting index from Postgres");
  uint64_t rows = 0;
  uint64_t steps = 0;
  if (kind_ == BackingStoreKind::CONFIG) {
    DeleteConfigEntries();
  } else {
    DeletePartitionRows(rows, steps);
  }
  log.Info("Index successfully deleted from Postgres" +
           (kind_ == BackingStoreKind::CONFIG
                ? std::string()
                : " (" + std::to_string(rows) + " rows in " + std::to_string(steps) + " steps)"));
}

void PostgresKeystore::DeleteConfigEntries() {
  const Deadline deadline = BeginCall();
  if (TableMissing(deadline)) return;
  // Exactly this index's entries: names are parameters, never patterns.
  const std::string text = "DELETE FROM " + table_name_ + " WHERE index_name IN ($1, $2, $3);";
  const std::array<std::string, 3> names = ConfigEntryNames(index_name_);
  const char* values[] = {names[0].c_str(), names[1].c_str(), names[2].c_str()};
  PgResult result = session_->Exec(text, deadline, "deleting the index", {3, values});
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    LogAndThrow("Failed to delete index: " + session_->ErrorText());
  }
}

namespace {

// How many rows one step of a partition's deletion removes: it starts small,
// grows while steps are quick and shrinks when one is slow, so that every
// step stays far within the call bound whatever the server's pace.
constexpr uint64_t kFirstDeletionStep = 10000;
constexpr uint64_t kLargestDeletionStep = 320000;
constexpr std::chrono::milliseconds kQuickDeletionStep{1000};
constexpr std::chrono::milliseconds kSlowDeletionStep{4000};

uint64_t NextDeletionStep(uint64_t rows, std::chrono::steady_clock::duration took) {
  if (took < kQuickDeletionStep) return std::min(rows * 2, kLargestDeletionStep);
  if (took > kSlowDeletionStep) return std::max<uint64_t>(rows / 2, 1);
  return rows;
}

}  // namespace

void PostgresKeystore::DeletePartitionRows(uint64_t& rows, uint64_t& steps) {
  // One statement per step, each under its own call bound: a partition of
  // millions of rows never needs a statement longer than the bound, and a
  // failure keeps the steps done before it (made again, the call goes on).
  // A step removes the partition's first rows after the place where the
  // last step stopped, in the order they lie in the table, and tells the
  // last place it removed; a step that finds none ends a sweep, and a sweep
  // that began past the table's start is followed by one from its start.
  const std::string text =
      "WITH gone AS (DELETE FROM " + table_name_ + " WHERE ctid = ANY(ARRAY(SELECT ctid FROM " + table_name_ +
      " WHERE ctid > $1::tid AND index_name = " + partition_text_ +
      " LIMIT $2::bigint)) RETURNING ctid) SELECT (SELECT count(*) FROM gone), "
      "(SELECT ctid FROM gone ORDER BY ctid DESC LIMIT 1)::text;";
  const std::string table_start = "(0,0)";
  std::string after = table_start;
  uint64_t step_rows = kFirstDeletionStep;
  rows = 0;
  steps = 0;
  for (;;) {
    const Deadline deadline = BeginCall();
    if (TableMissing(deadline)) return;
    const std::string limit = std::to_string(step_rows);
    const char* values[] = {after.c_str(), limit.c_str()};
    const auto started = std::chrono::steady_clock::now();
    PgResult result = session_->Exec(text, deadline, "deleting the index", {2, values});
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
      LogAndThrow("Failed to delete index: " + session_->ErrorText());
    }
    ++steps;
    uint64_t removed = 0;
    const char* count = PQgetvalue(result.get(), 0, 0);
    std::from_chars(count, count + PQgetlength(result.get(), 0, 0), removed);
    rows += removed;
    if (removed == 0) {
      if (after == table_start) return;
      after = table_start;
      continue;
    }
    after = PQgetvalue(result.get(), 0, 1);
    step_rows = NextDeletionStep(step_rows, std::chrono::steady_clock::now() - started);
  }
}

}  // namespace tavrel_encrypted_index::internal::backing_store
