// The table name and connection string a store location must carry. A
// location without one is accepted by DBConfig and refused here, where a
// store or a listing first uses it, in these words.
#pragma once

#include <stdexcept>
#include <string>

#include "core/db_config.h"

namespace tavrel_encrypted_index::internal::backing_store {

inline constexpr const char* kNoTableName = "table_name is not set in DBConfig.";
inline constexpr const char* kNoConnectionString = "Database connection string is missing in the configuration.";

// The table name, or std::invalid_argument kNoTableName.
inline const std::string& RequiredTableName(const tavrel::DBConfig& config) {
  if (!config.table_name) throw std::invalid_argument(kNoTableName);
  return *config.table_name;
}

// The connection string, or std::invalid_argument kNoConnectionString.
inline const std::string& RequiredConnectionString(const tavrel::DBConfig& config) {
  if (!config.connection_string) throw std::invalid_argument(kNoConnectionString);
  return *config.connection_string;
}

}  // namespace tavrel_encrypted_index::internal::backing_store
