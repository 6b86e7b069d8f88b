#include "stores/redis/redis_settings.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "stores/location_settings.h"

namespace tavrel_encrypted_index::internal::backing_store {

std::map<std::string, std::string> ParseRedisConnectionString(const std::string& text) {
  std::map<std::string, std::string> pairs;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t colon = text.find(':', pos);
    if (colon == std::string::npos) break;  // a trailing key without a value
    const size_t comma = text.find(',', colon + 1);
    const size_t end = comma == std::string::npos ? text.size() : comma;
    std::string value = text.substr(colon + 1, end - colon - 1);
    // An empty value counts only when a "," follows it.
    if (!value.empty() || comma != std::string::npos) pairs[text.substr(pos, colon - pos)] = std::move(value);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return pairs;
}

namespace {

// A URL is the form other Redis clients take; this one reads key:value pairs.
bool UrlForm(const std::string& text) { return text.find("://") != std::string::npos; }

const std::string& Required(const std::map<std::string, std::string>& pairs, const char* key, bool url_form) {
  auto it = pairs.find(key);
  if (it != pairs.end()) return it->second;
  const std::string missing = std::string("Missing Redis key: '") + key + "'";
  if (url_form) {
    throw std::invalid_argument(
        "Redis connection strings are key:value pairs such as host:...,port:...,db:..., not URLs (" + missing + ")");
  }
  throw std::runtime_error(missing);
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
  if (used != value.size()) throw std::runtime_error("Invalid Redis DB value: " + value);
  return db;
}

// The settings name the key they refuse, never the value: it was written by
// the caller and may sit next to a secret in the same text.
[[noreturn]] void Refuse(const std::string& key, const std::string& rule) {
  throw std::invalid_argument("Invalid Redis connection string: '" + key + "' " + rule);
}

// Decimal digits only, within the TCP port range: a stoi-style read stops at
// the first stray character and would connect to a port other than the one
// written.
int ReadPort(const std::string& value) {
  constexpr const char* kRule = "must be a whole number from 1 to 65535.";
  if (value.empty() || value.size() > 5) Refuse("port", kRule);
  int port = 0;
  for (char c : value) {
    if (c < '0' || c > '9') Refuse("port", kRule);
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) Refuse("port", kRule);
  return port;
}

// Only the four spellings: any other would have meant clear text where TLS
// may have been asked for.
bool ReadSsl(const std::optional<std::string>& value) {
  if (!value) return false;
  if (*value == "true" || *value == "1") return true;
  if (*value == "false" || *value == "0") return false;
  Refuse("ssl", "must be true, 1, false or 0.");
}

bool Readable(const std::string& path, bool directory) {
  std::error_code error;
  if (directory) {
    const std::filesystem::directory_iterator entries(path, error);  // opens it, as the TLS library would
    return !error;
  }
  return std::filesystem::is_regular_file(path, error) && std::ifstream(path).good();
}

// A TLS file or directory the connection would fail to load, refused before
// connecting, naming the key and the path.
std::optional<std::string> ReadablePath(const std::map<std::string, std::string>& pairs, const char* key,
                                        bool directory) {
  std::optional<std::string> path = Optional(pairs, key);
  if (path && !Readable(*path, directory)) {
    Refuse(key, std::string("names a ") + (directory ? "directory" : "file") + " that cannot be read: " + *path);
  }
  return path;
}

// The host as a log line may show it: a name or an address (IPv6 with its
// brackets and zone included), nothing that could carry a credential.
std::string ShownHost(const std::string& host) {
  if (host.empty()) return "(not a host name)";
  for (char c : host) {
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_' ||
                       c == ':' || c == '[' || c == ']' || c == '%';
    if (!plain) return "(not a host name)";
  }
  return host;
}

// A decimal number as a log line may show it (leading blanks dropped, a sign
// kept), or "(not a number)".
std::string ShownNumber(const std::string& value) {
  size_t start = 0;
  while (start < value.size() && std::isspace(static_cast<unsigned char>(value[start])) != 0) ++start;
  const size_t sign = start < value.size() && (value[start] == '-' || value[start] == '+') ? 1 : 0;
  const size_t digits = value.size() - start - sign;
  if (digits == 0 || digits > 10) return "(not a number)";
  for (size_t i = start + sign; i < value.size(); ++i) {
    if (value[i] < '0' || value[i] > '9') return "(not a number)";
  }
  return value.substr(start);
}

}  // namespace

std::string RedisLocationText(const std::string& connection_string) {
  const auto pairs = ParseRedisConnectionString(connection_string);
  std::string text;
  for (const char* key : {"host", "port", "db"}) {
    const auto it = pairs.find(key);
    if (it == pairs.end()) continue;
    if (!text.empty()) text += ' ';
    text += std::string(key) + "=" + (it->first == "host" ? ShownHost(it->second) : ShownNumber(it->second));
  }
  return text.empty() ? "no host, port or db" : text;
}

RedisSettings ReadRedisSettings(const tavrel::DBConfig& config) {
  RedisSettings settings;
  settings.table_name = RequiredTableName(config);
  if (!config.connection_string) throw std::invalid_argument("Redis connection string not provided");
  const auto pairs = ParseRedisConnectionString(*config.connection_string);
  const bool url_form = UrlForm(*config.connection_string);
  const std::string& host = Required(pairs, "host", url_form);
  const std::string& port = Required(pairs, "port", url_form);
  const std::string& db = Required(pairs, "db", url_form);
  settings.db = ReadDb(db);
  settings.host = host;
  settings.port = ReadPort(port);
  settings.tls = ReadSsl(Optional(pairs, "ssl"));
  if (settings.tls) {
    settings.tls_files.ca_cert = ReadablePath(pairs, "ca_cert", false);
    settings.tls_files.ca_path = ReadablePath(pairs, "ca_path", true);
    settings.tls_files.cert = ReadablePath(pairs, "cert", false);
    settings.tls_files.key = ReadablePath(pairs, "key", false);
  }
  return settings;
}

}  // namespace tavrel_encrypted_index::internal::backing_store
