// PostgresKeystore: construction, config items, counts and deletion. The item
// operations are in postgres_keystore_items.cc.
#include "stores/postgres_keystore.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "core/logger.h"
#include "stores/location_settings.h"
#include "stores/postgres_tables.h"

namespace tavrel_encrypted_index::internal::backing_store {

using tavrel::EngineLogger;

namespace {

// This bit is cleared from the partition id so the id stays non-negative as a signed 64-bit value,
// the type of the BIGINT index_name column and of the advisory lock key.
constexpr uint64_t kBit63 = uint64_t{1} << 63;
// This is the decimal text of the largest uint64_t, the form in which item keys are stored.
constexpr const char* kCounterMapKeyText = "18446744073709551615";  // the engine's counter-map key

// The table of a location that carries both settings it needs; the
// connection string is asked for first.
const std::string& TableOfUsableLocation(const tavrel::DBConfig& config) {
  RequiredConnectionString(config);
  return RequiredTableName(config);
}

// Each failure sent through here is logged at ERROR and then thrown with the same text.
[[noreturn]] void LogAndThrow(const std::string& text) {
  EngineLogger().Error(text);
  throw std::runtime_error(text);
}

}  // namespace

PostgresKeystore::PostgresKeystore(const tavrel::DBConfig& config, const std::string& index_name,
                                   uint64_t index_hash, int kind)
    : index_name_(index_name),
      hashed_index_name_(PartitionId(index_hash, kind) & ~kBit63),
      table_name_(TableOfUsableLocation(config)),
      kind_(static_cast<BackingStoreKind>(kind)),
      partition_text_(std::to_string(hashed_index_name_)) {
  // This is the connection string that TableOfUsableLocation already asked for while the members
  // were initialized.
  const std::string& connection_string = *config.connection_string;
  // Table names reach statement texts: refuse a doubtful one before connecting.
  CheckTableName(table_name_);
  RefuseNulByte(index_name_, "Index names");

  conn_.reset(PQconnectdb(connection_string.c_str()));
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    const std::string text = "Postgres connection error: " + PgErrorMessage(conn_.get());
    // libpq allocates a connection object even when connecting fails; freeing it here leaves conn_
    // empty when the constructor throws.
    conn_.reset();
    EngineLogger().Critical(text);
    throw std::runtime_error(text);
  }
  // The head and tail surround the value tuples of one insert; the prepared single-row statement
  // below joins them around ($1, $2, $3).
  insert_head_ = "INSERT INTO " + table_name_ + " (key, value, index_name) VALUES ";
  // The update of a conflicting row is limited to this partition, so a write
  // never takes over a row of another index sharing the table; the row count
  // the server reports then shows it.
  insert_tail_ = " ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, index_name = EXCLUDED.index_name WHERE " +
                 table_name_ + ".index_name = EXCLUDED.index_name;";
  // This runs for every kind, so a config store also gets its two-column table created or
  // verified.
  EnsureTable(conn_.get(), table_name_, kind_ == BackingStoreKind::CONFIG);
  // A config table has no key or value column for the item insert, so nothing is prepared for it.
  if (kind_ == BackingStoreKind::CONFIG) return;
  const std::string prepared = insert_head_ + "($1, $2, $3)" + insert_tail_;
  PgResult result(PQprepare(conn_.get(), "batch_insert_stmt", prepared.c_str(), 3, nullptr));
  // The server looks for the unique key of the conflict clause only when it
  // plans the statement: plan it once (nothing runs) so a table that cannot
  // take the writes is refused here rather than at the first write.
  if (PQresultStatus(result.get()) == PGRES_COMMAND_OK) {
    // The values '0', '' and 0 only fill the three parameters for planning; EXPLAIN without
    // ANALYZE writes no row.
    result.reset(PQexec(conn_.get(), "EXPLAIN EXECUTE batch_insert_stmt('0', '', 0);"));
  }
  // TUPLES_OK is the answer to the EXPLAIN; a failed prepare leaves its own error status in result
  // and ends here too.
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK && PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    LogAndThrow("Failed to prepare batch insert statement: " + PgErrorMessage(conn_.get()));
  }
}

void PostgresKeystore::FailSharedTable() const {
  LogAndThrow("Table " + table_name_ +
              " holds an entry of another index under the same key: each index needs its own table for its index "
              "and data stores");
}

// Looks up the counter-map row, of which there is at most one because key is the primary key. No
// row means no index uses that key in the table yet; a row of another partition means another
// index uses the table.
void PostgresKeystore::CheckFreeForNewIndex() {
  const std::string text = "SELECT index_name FROM " + table_name_ + " WHERE key = $1;";
  const char* values[] = {kCounterMapKeyText};
  PgResult result(PQexecParams(conn_.get(), text.c_str(), 1, nullptr, values, nullptr, nullptr, 0));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    LogAndThrow("Postgres get_item error: " + PgErrorMessage(conn_.get()));
  }
  // The value comes back in text format, the same decimal form as partition_text_, so the two
  // compare as strings.
  if (PQntuples(result.get()) > 0 && partition_text_ != PQgetvalue(result.get(), 0, 0)) FailSharedTable();
}

// ---------------------------------------------------------------------------
// Writer lock

namespace {

// Releases the lock on the keystore's connection when it is destroyed; it keeps only the raw
// connection, so the keystore must outlive it.
class PostgresWriterLock final : public WriterLock {
 public:
  PostgresWriterLock(PGconn* conn, std::string key_text) : conn_(conn), key_text_(std::move(key_text)) {}
  // A destructor must not throw, so any failure of the unlock or of its logging is swallowed.
  ~PostgresWriterLock() override {
    try {
      const std::string text = "SELECT pg_advisory_unlock(" + key_text_ + ");";
      PgResult result(PQexec(conn_, text.c_str()));
      // A lost connection released the lock with the session.
      if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        EngineLogger().Warning("Could not release the writer lock: " + PgErrorMessage(conn_));
      }
    } catch (...) {
    }
  }

 private:
  PGconn* conn_;
  std::string key_text_;
};

}  // namespace

std::unique_ptr<WriterLock> PostgresKeystore::LockWriters(const std::string& index_name,
                                                          std::chrono::milliseconds wait) {
  // One implicit transaction: a failed wait also undoes the timeout setting,
  // and a successful one puts it back to none before the lock is used.
  const std::string text = "SET lock_timeout = " + std::to_string(std::max<int64_t>(1, wait.count())) +
                           "; SELECT pg_advisory_lock(" + partition_text_ + "); SET lock_timeout = 0;";
  // A lock_timeout of 0 means no limit, so a zero or negative wait becomes 1 ms. PQexec returns
  // only the last statement's result, so COMMAND_OK from the final SET means the lock was taken.
  PgResult result(PQexec(conn_.get(), text.c_str()));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    // 55P03 is the SQLSTATE lock_not_available, which a lock_timeout that has run out raises.
    if (state != nullptr && std::string(state) == "55P03") {
      LogAndThrow("Index " + index_name + " is being changed by another process: its writer lock was not free within " +
                  std::to_string(wait.count()) + " ms; nothing was written");
    }
    LogAndThrow("Could not take the writer lock of index " + index_name + ": " + PgErrorMessage(conn_.get()));
  }
  // The lock is keyed by this store's partition id, so each index has its own lock.
  return std::make_unique<PostgresWriterLock>(conn_.get(), partition_text_);
}

// ---------------------------------------------------------------------------
// Config items

void PostgresKeystore::PushConfigItem(const std::string& name, const std::vector<uint8_t>& bytes) {
  // Only a config store's table has the index_name and config columns that this insert names.
  if (kind_ != BackingStoreKind::CONFIG) {
    EngineLogger().Error("Cannot store config items in a non-config keystore");
    throw std::invalid_argument("Cannot store config items in a non-config keystore");
  }
  RefuseNulByte(name, "Config item names");
  const std::string text = "INSERT INTO " + table_name_ +
                           " (index_name, config) VALUES ($1, $2) ON CONFLICT (index_name) DO UPDATE SET config = "
                           "EXCLUDED.config;";
  // An empty vector may return a null data(), and libpq sends a null value pointer as SQL NULL,
  // which the NOT NULL config column refuses; a pointer to an empty string sends zero bytes
  // instead.
  static const char kEmpty[] = "";
  const char* values[] = {name.data(), bytes.empty() ? kEmpty : reinterpret_cast<const char*>(bytes.data())};
  const int lengths[] = {static_cast<int>(name.size()), static_cast<int>(bytes.size())};
  // The name goes as text and the bytes as binary bytea, so nothing needs escaping.
  const int formats[] = {0, 1};
  PgResult result(PQexecParams(conn_.get(), text.c_str(), 2, nullptr, values, lengths, formats, 0));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    throw std::runtime_error("Postgres put_item error: " + PgErrorMessage(conn_.get()));
  }
}

std::vector<uint8_t> PostgresKeystore::LoadConfigItem(const std::string& name) {
  RefuseNulByte(name, "Config item names");
  const std::string text = "SELECT config FROM " + table_name_ + " WHERE index_name = $1;";
  const char* values[] = {name.data()};
  const int lengths[] = {static_cast<int>(name.size())};
  const int formats[] = {0};
  // Result format 1 returns the raw bytea bytes, so PQgetlength gives their count with no
  // unescaping.
  PgResult result(PQexecParams(conn_.get(), text.c_str(), 1, nullptr, values, lengths, formats, 1));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    LogAndThrow("Postgres get_item error: " + PgErrorMessage(conn_.get()));
  }
  // No row means the item is missing; index_name is the table's primary key, so a matching table
  // holds no second row.
  if (PQntuples(result.get()) != 1) {
    EngineLogger().Error("Index name '" + name + "' does not exist in Postgres.");
    // For the message, a four-character suffix is stripped, so "orders.ixb" reports index
    // 'orders'; a name shorter than four characters is shown whole.
    const std::string index = name.size() < 4 ? name : name.substr(0, name.size() - 4);
    throw std::runtime_error("Index name '" + index + "' does not exist in Postgres.");
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(PQgetvalue(result.get(), 0, 0));
  return std::vector<uint8_t>(bytes, bytes + PQgetlength(result.get(), 0, 0));
}

bool PostgresKeystore::ConfigItemExists(const std::string& name) {
  RefuseNulByte(name, "Config item names");
  const std::string text = "SELECT EXISTS(SELECT 1 FROM " + table_name_ + " WHERE index_name = $1)";
  const char* values[] = {name.c_str()};
  PgResult result(PQexecParams(conn_.get(), text.c_str(), 1, nullptr, values, nullptr, nullptr, 0));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    LogAndThrow("PostgreSQL query error: " + PgErrorMessage(conn_.get()));
  }
  // EXISTS yields one boolean row, in text form "t" or "f".
  return PQntuples(result.get()) > 0 && std::string(PQgetvalue(result.get(), 0, 0)) == "t";
}

// ---------------------------------------------------------------------------
// Counts and deletion

uint64_t PostgresKeystore::GetItemCount() {
  if (kind_ == BackingStoreKind::CONFIG) return 0;  // config items are no entries of a partition
  // partition_text_ holds only the decimal digits of the partition id, so it goes into the text
  // without a parameter.
  const std::string text = "SELECT COUNT(*) FROM " + table_name_ + " WHERE index_name = " + partition_text_ + ";";
  PgResult result(PQexec(conn_.get(), text.c_str()));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) < 1) {
    LogAndThrow("Failed to count items in Postgres: " + PgErrorMessage(conn_.get()));
  }
  const char* count = PQgetvalue(result.get(), 0, 0);
  uint64_t value = 0;
  // COUNT(*) comes back as decimal text; a text that does not parse leaves the count at 0.
  std::from_chars(count, count + PQgetlength(result.get(), 0, 0), value);
  return value;
}

void PostgresKeystore::DeleteIndex() {
  auto& log = EngineLogger();
  log.Info("Deleting index from Postgres");
  PgResult result;
  if (kind_ == BackingStoreKind::CONFIG) {
    // Exactly this index's two items: names are parameters, never patterns.
    const std::string text = "DELETE FROM " + table_name_ + " WHERE index_name IN ($1, $2);";
    // These are the two rows an index keeps in the config table, matched exactly by name.
    const std::string params = index_name_ + ".ixp";
    const std::string serialized = index_name_ + ".ixb";
    const char* values[] = {params.c_str(), serialized.c_str()};
    result.reset(PQexecParams(conn_.get(), text.c_str(), 2, nullptr, values, nullptr, nullptr, 0));
  } else {
    // Removes every row of this partition; rows of other indexes sharing the table stay.
    const std::string text = "DELETE FROM " + table_name_ + " WHERE index_name = " + partition_text_ + ";";
    result.reset(PQexec(conn_.get(), text.c_str()));
  }
  // Deleting rows that do not exist is no error, so deleting an index that is already gone
  // succeeds.
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    LogAndThrow("Failed to delete index: " + PgErrorMessage(conn_.get()));
  }
  log.Info("Index successfully deleted from Postgres");
}

}  // namespace tavrel_encrypted_index::internal::backing_store
