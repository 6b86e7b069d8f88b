// One backing-store location: its kind plus the table name and connection
// string that the store built from it interprets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrel {

enum class Location : int32_t { REDIS = 0, MEMORY = 1, POSTGRES = 2, NONE = 4 };

struct DBConfig {
  Location location = Location::NONE;
  std::optional<std::string> table_name;
  std::optional<std::string> connection_string;
  // Whether opening a store creates its missing table (PostgreSQL). Opening
  // a stored index turns it off, so a name that does not exist leaves no
  // table behind; the first write then creates it. Not settable from Python.
  bool create_missing_table = true;
};

}  // namespace tavrel
