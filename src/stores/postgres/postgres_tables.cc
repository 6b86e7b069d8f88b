/*
 * Creates, checks and lists a store's PostgreSQL tables over a PostgresSession. TableExists and
 * VerifyTableSchema query information_schema with the folded table name as the only parameter;
 * EnsureTable creates a missing table with item or config columns, then verifies its schema.
 * ListIndexesFromPostgres opens a session of its own to read index names from the config table,
 * and RefuseSharedConfigTable rejects a config table that is also the index or items table.
 * Failures of statements go through LogAndThrow; bad arguments become std::invalid_argument.
 */
#include "stores/postgres/postgres_tables.h"

#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/logger.h"
#include "stores/location_settings.h"
#include "stores/postgres/postgres_conninfo.h"
#include "stores/postgres/postgres_connection.h"

namespace tavrel_encrypted_index::internal::backing_store {

using tavrel::EngineLogger;
using tavrel::LogAndThrow;

namespace {

// Appended straight after "CREATE TABLE <name>", hence the leading space and closing semicolon.
constexpr const char* kItemColumns = " (key VARCHAR(255) PRIMARY KEY, value BYTEA NOT NULL, index_name BIGINT NOT NULL);";
constexpr const char* kConfigColumns = " (index_name VARCHAR(255) PRIMARY KEY, config BYTEA NOT NULL);";
// Rows of the config table whose index_name ends in this name serialized indexes; kSuffixLength
// must equal its length, 4.
constexpr const char* kSerializedIndexSuffix = ".ixb";
constexpr size_t kSuffixLength = 4;
// SQLSTATE undefined_table.
constexpr std::string_view kUndefinedTable = "42P01";

// Runs a statement whose only parameter is the (folded) table name.
PgResult QueryByTableName(PostgresSession& session, const Deadline& deadline, const char* text,
                          const std::string& table_name, const char* step) {
  // information_schema holds the name as the server stored it, folded, so the unfolded name would
  // not match.
  const std::string folded = FoldedTableName(table_name);
  const char* values[] = {folded.c_str()};
  // One text parameter with a text result, sent by PQsendQueryParams.
  return session.Exec(text, deadline, step, {1, values});
}

// Types as information_schema's data_type spells them; nullptr for a column outside the schema,
// which VerifyTableSchema lets pass.
const char* ExpectedType(const std::string& column, bool is_config) {
  if (is_config) {
    if (column == "index_name") return "character varying";
    if (column == "config") return "bytea";
    return nullptr;
  }
  if (column == "key") return "character varying";
  if (column == "value") return "bytea";
  if (column == "index_name") return "bigint";
  return nullptr;
}

}  // namespace

bool TableExists(PostgresSession& session, const Deadline& deadline, const std::string& table_name) {
  CheckTableName(table_name);
  PgResult found =
      QueryByTableName(session, deadline, "SELECT EXISTS (SELECT FROM information_schema.tables WHERE table_name = $1);",
                       table_name, "looking for the table");
  if (PQresultStatus(found.get()) != PGRES_TUPLES_OK) {
    const std::string message = session.ErrorText();
    LogAndThrow(message, "Failed to check if table exists: " + message);
  }
  // EXISTS yields one row; 't' is PostgreSQL's text for true. The match is on the name alone, in
  // any schema.
  return PQntuples(found.get()) > 0 && PQgetvalue(found.get(), 0, 0)[0] == 't';
}

void EnsureTable(PostgresSession& session, const Deadline& deadline, const std::string& table_name, bool is_config) {
  if (TableExists(session, deadline, table_name)) return;
  // The name goes unquoted, so the server folds it as FoldedTableName does.
  const std::string create = "CREATE TABLE " + table_name + (is_config ? kConfigColumns : kItemColumns);
  PgResult created = session.Exec(create, deadline, "creating the table");
  if (PQresultStatus(created.get()) != PGRES_COMMAND_OK) {
    const char* state = PQresultErrorField(created.get(), PG_DIAG_SQLSTATE);
    // SQLSTATE duplicate_table: the table appeared between the check and the create; only a
    // warning, and the schema is still verified.
    if (state != nullptr && std::string(state) == "42P07") {
      const std::string warning = "Table " + table_name + " already exists.";
      EngineLogger().Warning(warning);
      std::cerr << warning << std::endl;
    } else {
      const std::string text = "Failed to create postgres table: " + session.ErrorText();
      LogAndThrow(text, text);
    }
  }
  // Frees the result before the next statement.
  created.reset();
  VerifyTableSchema(session, deadline, table_name, is_config);
}

void VerifyTableSchema(PostgresSession& session, const Deadline& deadline, const std::string& table_name,
                       bool is_config) {
  CheckTableName(table_name);
  PgResult columns = QueryByTableName(
      session, deadline, "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = $1;",
      table_name, "verifying the table's columns");
  if (PQresultStatus(columns.get()) != PGRES_TUPLES_OK) {
    const std::string text = "Failed to verify schema for table " + table_name + ": " + session.ErrorText();
    LogAndThrow(text, text);
  }
  for (int row = 0; row < PQntuples(columns.get()); ++row) {
    const char* expected = ExpectedType(PQgetvalue(columns.get(), row, 0), is_config);
    // Only columns ExpectedType knows are checked against their type.
    if (expected != nullptr && std::string(PQgetvalue(columns.get(), row, 1)) != expected) {
      const std::string text = "Table " + table_name + " exists but does not match the expected schema.";
      LogAndThrow(text, text);
    }
  }
}

std::vector<std::string> ListIndexesFromPostgres(const tavrel::DBConfig& config) {
  // Logs, then throws std::invalid_argument; used for every argument problem below.
  auto refuse = [](const std::string& text) {
    EngineLogger().Error(text);
    throw std::invalid_argument(text);
  };
  if (!config.table_name) refuse(kNoTableName);
  if (!config.connection_string) refuse(kNoConnectionString);
  std::optional<PgConninfo> conninfo;
  try {
    CheckTableName(*config.table_name);
    conninfo.emplace(PgConninfo::Parse(*config.connection_string));
  } catch (const std::invalid_argument& e) {
    // Rethrown through refuse so the parse or name error is logged.
    refuse(e.what());
  }

  std::optional<PostgresSession> session;
  try {
    session.emplace(*conninfo, CurrentStoreBounds(), "Failed to connect to PostgreSQL");
  } catch (const PgTransportError& e) {
    // Fail already logged it; rethrown as a plain runtime_error so it is not logged twice.
    throw std::runtime_error(e.what());  // logged where it happened
  } catch (const std::runtime_error& e) {
    // Connection failures are left unlogged by the session, so they are logged here.
    LogAndThrow(e.what(), e.what());
  }
  // Quoted with the folded name, so it matches the table created unquoted.
  const std::string query = "SELECT index_name FROM \"" + FoldedTableName(*config.table_name) + "\";";
  PgResult rows = session->Exec(query, session->CallDeadline(), "listing the indexes");
  // The config table is made with the first index: before it, there is none to list.
  const char* state = PQresultErrorField(rows.get(), PG_DIAG_SQLSTATE);
  // The SQLSTATE is checked before the status so a missing table yields an empty list rather than
  // an error.
  if (state != nullptr && std::string_view(state) == kUndefinedTable) return {};
  if (PQresultStatus(rows.get()) != PGRES_TUPLES_OK) {
    const std::string text = "Failed to execute query: " + session->ErrorText();
    LogAndThrow(text, text);
  }
  std::vector<std::string> names;
  for (int row = 0; row < PQntuples(rows.get()); ++row) {
    // The length comes from PQgetlength rather than the terminating zero.
    const std::string name(PQgetvalue(rows.get(), row, 0), PQgetlength(rows.get(), row, 0));
    // "users.ixb" gives "users"; ".ixb" alone (not longer than 4) and "notes" are skipped.
    if (name.size() > kSuffixLength && name.compare(name.size() - kSuffixLength, kSuffixLength,
                                                    kSerializedIndexSuffix) == 0) {
      names.push_back(name.substr(0, name.size() - kSuffixLength));
    }
  }
  return names;
}

void RefuseSharedConfigTable(const tavrel::DBConfig& config, const tavrel::DBConfig& index,
                             const tavrel::DBConfig& items) {
  using tavrel::Location;
  // Only a PostgreSQL config location with a table name can clash.
  if (config.location != Location::POSTGRES || !config.table_name) return;
  // Unquoted names: the server folds them to lower case, so "Cfg" is "cfg".
  const auto same_table = [&config](const tavrel::DBConfig& other) {
    return other.location == Location::POSTGRES && other.table_name &&
           FoldedTableName(*other.table_name) == FoldedTableName(*config.table_name);
  };
  for (const auto& [role, other] : {std::pair<const char*, const tavrel::DBConfig*>{"index", &index},
                                    std::pair<const char*, const tavrel::DBConfig*>{"items", &items}}) {
    // The first clash throws, naming the role of the other location; nothing is logged here.
    if (same_table(*other)) {
      throw std::invalid_argument("The config location needs a table of its own: its table " + *config.table_name +
                                  " is also the " + role + " location's table.");
    }
  }
}

}  // namespace tavrel_encrypted_index::internal::backing_store
