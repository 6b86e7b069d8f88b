/*
 * Turns a DBConfig's comma-separated key:value connection string into RedisSettings. Host, port
 * and db are required, and db must be a whole integer. TLS file paths are read only when ssl is
 * "true" or "1".
 */
#include "stores/redis_settings.h"

#include <stdexcept>

namespace tavrel_encrypted_index::internal::backing_store {

std::map<std::string, std::string> ParseRedisConnectionString(const std::string& text) {
  std::map<std::string, std::string> pairs;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t colon = text.find(':', pos);
    if (colon == std::string::npos) break;  // a trailing key without a value
    const size_t comma = text.find(',', colon + 1);
    const size_t end = comma == std::string::npos ? text.size() : comma;
    // A value runs from the first colon after its key to the next comma, so it may contain colons.
    // For example, "host:h,port:6379" gives host=h and port=6379.
    std::string value = text.substr(colon + 1, end - colon - 1);
    // An empty value counts only when a "," follows it.
    if (!value.empty() || comma != std::string::npos) pairs[text.substr(pos, colon - pos)] = std::move(value);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return pairs;
}

namespace {

const std::string& Required(const std::map<std::string, std::string>& pairs, const char* key) {
  auto it = pairs.find(key);
  if (it == pairs.end()) throw std::runtime_error(std::string("Missing Redis key: '") + key + "'");
  return it->second;
}

std::optional<std::string> Optional(const std::map<std::string, std::string>& pairs, const char* key) {
  auto it = pairs.find(key);
  return it == pairs.end() ? std::nullopt : std::optional<std::string>(it->second);
}

int ReadDb(const std::string& value) {
  size_t used = 0;
  int db = 0;
  try {
    db = std::stoi(value, &used);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error("Invalid Redis DB value (not a number): " + value);
  } catch (const std::out_of_range&) {
    throw std::runtime_error("Invalid Redis DB value (out of range): " + value);
  }
  // stoi stops at the first non-digit, so trailing text such as "1x" is caught here.
  if (used != value.size()) throw std::runtime_error("Invalid Redis DB value: " + value);
  return db;
}

}  // namespace

RedisSettings ReadRedisSettings(const tavrel::DBConfig& config) {
  RedisSettings settings;
  // value() throws std::bad_optional_access when table_name is unset.
  settings.table_name = config.table_name.value();
  if (!config.connection_string) throw std::runtime_error("Redis connection string not provided");
  const auto pairs = ParseRedisConnectionString(*config.connection_string);
  const std::string& host = Required(pairs, "host");
  const std::string& port = Required(pairs, "port");
  const std::string& db = Required(pairs, "db");
  settings.db = ReadDb(db);
  settings.host = host;
  settings.port = std::stoi(port);
  auto ssl = pairs.find("ssl");
  // Any other ssl value, or none, means a plain connection.
  settings.tls = ssl != pairs.end() && (ssl->second == "true" || ssl->second == "1");
  if (settings.tls) {
    settings.tls_files.ca_cert = Optional(pairs, "ca_cert");
    settings.tls_files.ca_path = Optional(pairs, "ca_path");
    settings.tls_files.cert = Optional(pairs, "cert");
    settings.tls_files.key = Optional(pairs, "key");
  }
  return settings;
}

}  // namespace tavrel_encrypted_index::internal::backing_store
