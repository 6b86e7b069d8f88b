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
};

}  // namespace tavrel
