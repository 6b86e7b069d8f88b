// Owning handles for libpq objects, and the checks every statement text that
// names a table relies on.
//
// Table names reach SQL text (PostgreSQL has no parameters for identifiers),
// so only plain identifiers pass: ASCII letters, digits and underscores, not
// starting with a digit, at most 63 bytes. Statements write them unquoted, so
// the server folds them to lower case; lookups by name (information_schema,
// the quoted listing) use that folded form, so every statement reaches the
// same table.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

namespace tavrel_encrypted_index::internal::backing_store {

struct PgConnectionCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct PgResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgConnection = std::unique_ptr<PGconn, PgConnectionCloser>;
using PgResult = std::unique_ptr<PGresult, PgResultClearer>;

// libpq's current error text for the connection, unchanged.
inline std::string PgErrorMessage(PGconn* conn) {
  const char* text = PQerrorMessage(conn);
  return text != nullptr ? text : "";
}

// Refuses a table name that is not a plain identifier, or that is one of the
// server's reserved words (select, user, order, ...), with
// std::invalid_argument, before any SQL is sent. Refusing rather than quoting
// keeps every stored table name as it was.
void CheckTableName(const std::string& table_name);

// The name as the server stores an unquoted identifier: ASCII letters in
// lower case. Only for names CheckTableName accepts.
std::string FoldedTableName(const std::string& table_name);

// Refuses a name holding a NUL byte with std::invalid_argument: libpq would
// cut it short there, and two names would then share one row.
void RefuseNulByte(const std::string& name, const char* what);

}  // namespace tavrel_encrypted_index::internal::backing_store
