/*
 * Checks and normalizes names before they reach statement texts: table names must be plain
 * unquoted identifiers, are compared in the lowercase form the server folds them to, and names are
 * refused if they hold a NUL byte.
 */
#include "stores/postgres_connection.h"

#include <stdexcept>

namespace tavrel_encrypted_index::internal::backing_store {

namespace {

// This is the server's longest identifier; a longer name would be cut short.
constexpr size_t kMaxIdentifierBytes = 63;

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void CheckTableName(const std::string& table_name) {
  bool plain = !table_name.empty() && table_name.size() <= kMaxIdentifierBytes && !IsAsciiDigit(table_name[0]);
  for (char c : table_name) plain = plain && (IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_');
  if (!plain) {
    throw std::invalid_argument(
        "Invalid table name: a table name must consist of letters, digits and underscores, must not start with a "
        "digit and must be at most 63 bytes long");
  }
}

std::string FoldedTableName(const std::string& table_name) {
  std::string folded = table_name;
  for (char& c : folded) {
    // Only ASCII A-Z is folded, so "Items_A" becomes "items_a".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

void RefuseNulByte(const std::string& name, const char* what) {
  if (name.find('\0') != std::string::npos) throw std::invalid_argument(std::string(what) + " cannot hold a NUL byte");
}

}  // namespace tavrel_encrypted_index::internal::backing_store
