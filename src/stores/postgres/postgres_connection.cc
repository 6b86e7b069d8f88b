/*
 * Checks table names before they are written unquoted into SQL text. A name passes only if it is a
 * plain ASCII identifier and its lower-case folding is not a reserved word. FoldedTableName gives
 * the form the server stores, and RefuseNulByte refuses names that libpq would cut short.
 */
#include "stores/postgres/postgres_connection.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace tavrel_encrypted_index::internal::backing_store {

namespace {

// Names longer than this would be shortened by the server, and two names sharing their first 63
// bytes would then reach one table.
constexpr size_t kMaxIdentifierBytes = 63;

// Plain ASCII ranges, not locale-aware tests, so any byte of 0x80 or above fails both.
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The server's reserved key words and those that may only name a function or
// type (pg_get_keywords() categories R and T, SYSTEM_USER included since
// PostgreSQL 16): none of them can stand unquoted where a table name goes.
// Sorted, for binary search.
constexpr std::string_view kReservedWords[] = {
    "all", "analyse", "analyze", "and", "any", "array", "as", "asc", "asymmetric", "authorization", "binary",
    "both", "case", "cast", "check", "collate", "collation", "column", "concurrently", "constraint", "create",
    "cross", "current_catalog", "current_date", "current_role", "current_schema", "current_time",
    "current_timestamp", "current_user", "default", "deferrable", "desc", "distinct", "do", "else", "end",
    "except", "false", "fetch", "for", "foreign", "freeze", "from", "full", "grant", "group", "having", "ilike",
    "in", "initially", "inner", "intersect", "into", "is", "isnull", "join", "lateral", "leading", "left", "like",
    "limit", "localtime", "localtimestamp", "natural", "not", "notnull", "null", "offset", "on", "only", "or",
    "order", "outer", "overlaps", "placing", "primary", "references", "returning", "right", "select",
    "session_user", "similar", "some", "symmetric", "system_user", "table", "tablesample", "then", "to",
    "trailing", "true", "union", "unique", "user", "using", "variadic", "verbose", "when", "where", "window",
    "with"};

}  // namespace

void CheckTableName(const std::string& table_name) {
  // An empty name starts out false, as does one that is too long or starts with a digit. The loop
  // then fails the name on any other byte, such as a hyphen or a space.
  bool plain = !table_name.empty() && table_name.size() <= kMaxIdentifierBytes && !IsAsciiDigit(table_name[0]);
  for (char c : table_name) plain = plain && (IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_');
  if (!plain) {
    throw std::invalid_argument(
        "Invalid table name: a table name must consist of letters, digits and underscores, must not start with a "
        "digit and must be at most 63 bytes long");
  }
  // The lookup uses the folded name, so "Select" is refused as "select". kReservedWords must stay
  // sorted, or binary_search misses words.
  const std::string folded = FoldedTableName(table_name);
  if (std::binary_search(std::begin(kReservedWords), std::end(kReservedWords), folded)) {
    throw std::invalid_argument("Invalid table name: " + folded +
                                " is a reserved word in PostgreSQL and cannot name a table unquoted");
  }
}

std::string FoldedTableName(const std::string& table_name) {
  std::string folded = table_name;
  for (char& c : folded) {
    // Only A to Z change. Digits, underscores and bytes above ASCII are left as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

void RefuseNulByte(const std::string& name, const char* what) {
  // The search covers the whole std::string, so a NUL in the middle is found.
  if (name.find('\0') != std::string::npos) throw std::invalid_argument(std::string(what) + " cannot hold a NUL byte");
}

}  // namespace tavrel_encrypted_index::internal::backing_store
