// The two PostgreSQL table layouts, their creation and verification, and the
// listing of the indexes recorded in a config table.
//
// Item table (INDEX, ITEMS and DATA stores; the stores sharing it are told
// apart by the partition column):
//   CREATE TABLE <t> (key VARCHAR(255) PRIMARY KEY, value BYTEA NOT NULL, index_name BIGINT NOT NULL);
// Config table (CONFIG stores; two rows per index, "<name>.ixp" and "<name>.ixb"):
//   CREATE TABLE <t> (index_name VARCHAR(255) PRIMARY KEY, config BYTEA NOT NULL);
//
// Table names must pass CheckTableName (postgres_connection.h); anything else
// is refused with std::invalid_argument before a statement is sent.
#pragma once

#include <string>
#include <vector>

#include "core/db_config.h"
#include "stores/postgres/postgres_session.h"

namespace tavrel_encrypted_index::internal::backing_store {

// Whether a table of that (folded) name exists in a schema the session sees.
// A failed query: std::runtime_error after an ERROR line.
bool TableExists(PostgresSession& session, const Deadline& deadline, const std::string& table_name);

// Makes sure the table exists: a table found by name is used as it is; a
// missing one is created with the layout (a concurrent creation, SQLSTATE
// 42P07, is a warning) and its columns verified. Failures: std::runtime_error
// after an ERROR line (texts in the .cc).
void EnsureTable(PostgresSession& session, const Deadline& deadline, const std::string& table_name, bool is_config);

// Compares the types of the table's known columns with the layout; unknown
// columns are ignored. Throws std::runtime_error on a failed query or a
// mismatch ("Table <t> exists but does not match the expected schema.").
void VerifyTableSchema(PostgresSession& session, const Deadline& deadline, const std::string& table_name,
                       bool is_config);

// The names of the indexes with a serialized-index entry ("<name>.ixb") in the
// config table of `config`, in the server's row order, suffix removed; a bare
// ".ixb" and ".ixp" entries are skipped. Opens and closes a connection of its
// own, within the store bounds (store_bounds.h): connecting, then the query.
// No config table yet: no names, and nothing logged. Missing table name or
// connection string, a table name that is not a plain identifier or a
// connection string libpq cannot read: std::invalid_argument; connection or
// query failure: std::runtime_error. Every failure is logged at ERROR, once.
std::vector<std::string> ListIndexesFromPostgres(const tavrel::DBConfig& config);

// A config location shares no table with the item stores: its rows have
// other columns, and an index written there would fail half-way. Refuses,
// with std::invalid_argument "The config location needs a table of its own:
// ...", a PostgreSQL config location whose table (compared as the server
// folds unquoted names) is also the table of the PostgreSQL index or items
// location. Other locations pass. Sends nothing to a server.
void RefuseSharedConfigTable(const tavrel::DBConfig& config, const tavrel::DBConfig& index,
                             const tavrel::DBConfig& items);

}  // namespace tavrel_encrypted_index::internal::backing_store
