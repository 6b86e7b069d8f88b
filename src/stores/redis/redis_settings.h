// How a Redis location's DBConfig is read: the table name (the config hash)
// and the connection string, a list of "key:value" pairs separated by ",".
//
//   host:cache.example,port:6379,db:2,ssl:true,ca_cert:/etc/ca.pem
//
// A key runs up to the next ":", its value up to the next "," or the end, so
// a value may hold ":" and a key may hold ",". Nothing is trimmed or
// unquoted; keys are case-sensitive; the last of repeated keys wins; unknown
// keys and a trailing key without ":" are ignored, and so is a last pair with
// an empty value. Keys: host, port, db (required); ssl ("true" or "1" turn
// TLS on, "false" or "0" leave it off), ca_cert, ca_path, cert, key (TLS only).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/db_config.h"

namespace tavrel_encrypted_index::internal::backing_store {

struct RedisTlsFiles {
  std::optional<std::string> ca_cert;  // CA bundle the server's chain is checked against
  std::optional<std::string> ca_path;  // hashed CA directory, likewise
  std::optional<std::string> cert;     // client certificate (chain) file
  std::optional<std::string> key;      // client private key file
};

struct RedisSettings {
  std::string table_name;  // the config hash
  std::string host;        // also the name the server's certificate must carry
  int port = 0;
  int db = 0;
  bool tls = false;
  RedisTlsFiles tls_files;  // read only when tls is on
};

// The pairs of a connection string, by the rules above.
std::map<std::string, std::string> ParseRedisConnectionString(const std::string& text);

// Reads a Redis location, before any connection. Refusals, in this order:
//  - no table name: std::invalid_argument "table_name is not set in DBConfig.";
//  - no connection string: std::invalid_argument "Redis connection string not provided";
//  - a required key missing: std::runtime_error "Missing Redis key: 'host'" (then 'port', 'db');
//    when the text is written as a URL ("redis://..."), std::invalid_argument
//    "Redis connection strings are key:value pairs such as
//    host:...,port:...,db:..., not URLs (Missing Redis key: 'host')";
//  - db not one whole signed 32-bit decimal number: std::runtime_error
//    "Invalid Redis DB value (not a number): " / "Invalid Redis DB value (out of range): " /
//    "Invalid Redis DB value: " + the value;
//  - port not decimal digits alone from 1 to 65535, ssl not one of true, 1,
//    false, 0, and (TLS only) a ca_cert, cert or key that is not a readable
//    file or a ca_path that is not a readable directory: std::invalid_argument
//    "Invalid Redis connection string: '<key>' ..." naming the key, and for
//    the files the path, never the port or ssl value.
RedisSettings ReadRedisSettings(const tavrel::DBConfig& config);

// Where a connection string leads, for log lines: "host=H port=P db=D" for
// those of the three it gives, "no host, port or db" when it gives none.
// Nothing else of the text appears, whatever other keys it holds (a
// password a user adds out of habit among them); a host that is not a plain
// name or address shows as "(not a host name)", a port or db that is not a
// number as "(not a number)".
std::string RedisLocationText(const std::string& connection_string);

}  // namespace tavrel_encrypted_index::internal::backing_store
