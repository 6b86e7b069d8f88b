/*
 * Tests how ReadRedisSettings turns a DBConfig's comma-separated key:value connection string into
 * host, port, database, TLS flag and TLS file paths, and which refusal it raises first when
 * several things are wrong. RedisLocationText is checked for reducing any string to host, port and
 * database for log lines, and CreateBackingStore for keeping std::invalid_argument apart from
 * std::runtime_error while logging both at CRITICAL. TlsFiles puts real files on disk because TLS
 * file keys are checked for readability when TLS is on.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "stores/backing_store_factory.h"
#include "stores/redis/redis_settings.h"
#include "testing/log_capture.h"

namespace tavrel {
namespace redis_settings_test {

using backing_store::ReadRedisSettings;
using backing_store::RedisSettings;

// Builds a Redis DBConfig; the table defaults to "cfg", and passing std::nullopt for either
// argument leaves that field unset.
DBConfig Redis(std::optional<std::string> connection, std::optional<std::string> table = std::string("cfg")) {
  return DBConfig{Location::REDIS, std::move(table), std::move(connection)};
}

// A directory of TLS files for one test: "ca:1.pem" (a ':' in a value), a
// subdirectory "certs", and nothing under "missing.pem".
class TlsFiles {
 public:
  // The process id in the directory name keeps test processes running at the same time apart; each
  // test makes one TlsFiles and removes the directory when it ends.
  TlsFiles() : dir_(std::filesystem::path(::testing::TempDir()) / ("redis_settings_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_ / "certs");
    // The content does not matter, since only whether the file can be read is checked.
    std::ofstream(dir_ / "ca:1.pem") << "not parsed here";
  }
  ~TlsFiles() {
    std::error_code ignored;
    // The error_code overload is used so that a failed removal cannot throw out of the destructor.
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string File() const { return (dir_ / "ca:1.pem").string(); }
  std::string Directory() const { return (dir_ / "certs").string(); }
  // This path is never created.
  std::string Missing() const { return (dir_ / "missing.pem").string(); }

 private:
  std::filesystem::path dir_;
};

TEST(RedisSettingsTest, ReadsTheConnectionStringGrammar) {
  const TlsFiles files;
  struct Case {
    std::string text;
    std::string host;
    int port;
    int db;
    bool tls;
    std::optional<std::string> ca_cert;
  };
  // Expected fields for each accepted string; an unset ca_cert means no CA file was taken.
  const std::vector<Case> cases = {
      {"host:h,port:6379,db:0", "h", 6379, 0, false, {}},
      {"host:h,port:65535,db: 3", "h", 65535, 3, false, {}},     // db may lead with blanks
      {"host:A,port:1,db:0,host:B", "B", 1, 0, false, {}},       // the last of repeated keys wins
      {"db:-2,port:00007,host:h", "h", 7, -2, false, {}},        // any order; leading zeros
      {"host:h,port:1,db:0,ssl:true,ca_cert:" + files.File(), "h", 1, 0, true, files.File()},  // ':' inside a value
      {"host:h,port:1,db:0,ssl:1,ca_path:" + files.Directory(), "h", 1, 0, true, {}},
      {"host:h,port:1,db:0,ssl:false,ca_cert:" + files.Missing(), "h", 1, 0, false, {}},  // read only with TLS
      {"host:h,port:1,db:0,ssl:0", "h", 1, 0, false, {}},
      {"host:h,port:1,db:0,unknown:1,trailing", "h", 1, 0, false, {}},
      {"host: h ,port:1,db:0", " h ", 1, 0, false, {}},          // nothing is trimmed
  };
  for (const Case& c : cases) {
    const RedisSettings s = ReadRedisSettings(Redis(c.text));
    EXPECT_EQ(s.host, c.host) << c.text;
    EXPECT_EQ(s.port, c.port) << c.text;
    EXPECT_EQ(s.db, c.db) << c.text;
    EXPECT_EQ(s.tls, c.tls) << c.text;
    EXPECT_EQ(s.tls_files.ca_cert, c.ca_cert) << c.text;
    // The table name is passed through from the DBConfig unchanged.
    EXPECT_EQ(s.table_name, "cfg");
  }
}

TEST(RedisSettingsTest, RefusalsInTheirOrder) {
  const TlsFiles files;
  enum Kind { kRuntime, kInvalidArgument };
  struct Case {
    DBConfig config;
    Kind kind;
    std::string text;
  };
  const std::string port = "Invalid Redis connection string: 'port' must be a whole number from 1 to 65535.";
  const std::string ssl = "Invalid Redis connection string: 'ssl' must be true, 1, false or 0.";
  const std::string tls = "host:h,port:1,db:0,ssl:true,";
  // Text that looks like a URL gets the usual missing-key message wrapped in a hint about the
  // expected form, never an echo of the text itself.
  const std::string kUrlForm =
      "Redis connection strings are key:value pairs such as host:...,port:...,db:..., not URLs (Missing Redis key: ";
  // Cases are listed in check order: the table first, then whether a connection string exists,
  // then the missing keys, then the db value before the port, then ssl, then the TLS files.
  const std::vector<Case> cases = {
      {Redis("host:h,port:1,db:0", std::nullopt), kInvalidArgument, "table_name is not set in DBConfig."},
      {Redis(std::nullopt, std::nullopt), kInvalidArgument, "table_name is not set in DBConfig."},  // table first
      {Redis(std::nullopt), kInvalidArgument, "Redis connection string not provided"},
      {Redis(""), kRuntime, "Missing Redis key: 'host'"},
      {Redis("a,host:h,port:1,db:0"), kRuntime, "Missing Redis key: 'host'"},  // the key is "a,host"
      {Redis("host:h,db:0"), kRuntime, "Missing Redis key: 'port'"},
      {Redis("host:h,port:1"), kRuntime, "Missing Redis key: 'db'"},
      {Redis("host:h,port:1,db:"), kRuntime, "Missing Redis key: 'db'"},  // an empty last value is no pair
      // The URL form other clients take: what to write instead, never the text (it may hold a password).
      {Redis("redis://:pw@h:6379/0"), kInvalidArgument, kUrlForm + "'host')"},
      {Redis("rediss://user:pw@h:6380/1,port:1,db:0"), kInvalidArgument, kUrlForm + "'host')"},
      {Redis("host:redis://h,db:0"), kInvalidArgument, kUrlForm + "'port')"},
      {Redis("host:h,port:1,db:,x:y"), kRuntime, "Invalid Redis DB value (not a number): "},
      {Redis("host:h,port:1,db:abc"), kRuntime, "Invalid Redis DB value (not a number): abc"},
      {Redis("host:h,port:1,db:3 "), kRuntime, "Invalid Redis DB value: 3 "},
      {Redis("host:h,port:1,db:2147483648"), kRuntime, "Invalid Redis DB value (out of range): 2147483648"},
      {Redis("host:h,port:x1,db:abc"), kRuntime, "Invalid Redis DB value (not a number): abc"},  // db before port
      {Redis("host:h,port:x1,db:0"), kInvalidArgument, port},
      {Redis("host:h,port:6379x,db:0"), kInvalidArgument, port},  // never a port other than the one written
      {Redis("host:h,port:+7,db:0"), kInvalidArgument, port},
      {Redis("host:h,port: 7,db:0"), kInvalidArgument, port},
      {Redis("host:h,port:,db:0"), kInvalidArgument, port},
      {Redis("host:h,port:0,db:0"), kInvalidArgument, port},
      {Redis("host:h,port:65536,db:0"), kInvalidArgument, port},
      {Redis("host:h,port:99999999999,db:0"), kInvalidArgument, port},
      {Redis("host:h,port:1,db:0,ssl:TRUE"), kInvalidArgument, ssl},  // never clear text where TLS was meant
      {Redis("host:h,port:1,db:0,ssl:yes"), kInvalidArgument, ssl},
      {Redis("host:h,port:1,db:0,ssl:,x:y"), kInvalidArgument, ssl},
      {Redis(tls + "ca_cert:" + files.Missing()), kInvalidArgument,
       "Invalid Redis connection string: 'ca_cert' names a file that cannot be read: " + files.Missing()},
      {Redis(tls + "cert:" + files.Directory()), kInvalidArgument,
       "Invalid Redis connection string: 'cert' names a file that cannot be read: " + files.Directory()},
      {Redis(tls + "ca_cert:" + files.File() + ",key:" + files.Missing()), kInvalidArgument,
       "Invalid Redis connection string: 'key' names a file that cannot be read: " + files.Missing()},
      {Redis(tls + "ca_path:" + files.File()), kInvalidArgument,
       "Invalid Redis connection string: 'ca_path' names a directory that cannot be read: " + files.File()},
  };
  for (const Case& c : cases) {
    const std::string label = c.config.connection_string.value_or("<none>");
    // std::invalid_argument derives from std::logic_error, not from std::runtime_error, so the two
    // catches tell the kinds apart; a call that returns fails the case.
    try {
      ReadRedisSettings(c.config);
      ADD_FAILURE() << label;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.kind, kInvalidArgument) << label;
      EXPECT_EQ(std::string(e.what()), c.text) << label;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.kind, kRuntime) << label;
      EXPECT_EQ(std::string(e.what()), c.text) << label;
    }
  }
}

// What a log line may show of a connection string: host, port and db,
// whatever else the text holds.
TEST(RedisSettingsTest, LocationTextShowsHostPortAndDbOnly) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // Keys beyond host, port and db are dropped; a malformed value is shown as a placeholder, so
  // "db: -3" shows -3 while eleven digits with leading zeros do not count as a number; text
  // without pairs gives the fixed phrase.
  for (const Case& c : std::vector<Case>{
           {"host:h,port:6379,db:2", "host=h port=6379 db=2"},
           {"password:pw,host:cache.example,db:2,port:6379,user:admin", "host=cache.example port=6379 db=2"},
           {"host:10.0.0.7,port:1,db:0,ssl:true,ca_cert:/etc/ca.pem,key:/etc/k.pem,auth:pw", "host=10.0.0.7 port=1 db=0"},
           {"host:[fe80::1%eth0],port:6379", "host=[fe80::1%eth0] port=6379"},
           {"host:user:pw@h,port:6379x,db: -3", "host=(not a host name) port=(not a number) db=-3"},
           {"host:h pw,port:,db:00000000001", "host=(not a host name) port=(not a number) db=(not a number)"},
           {"host:,port:1,db:0", "host=(not a host name) port=1 db=0"},
           {"redis://:pw@h:6379/0", "no host, port or db"},
           {"", "no host, port or db"},
       }) {
    EXPECT_EQ(backing_store::RedisLocationText(c.text), c.shown) << c.text;
  }
}

// Bad input stays std::invalid_argument through the factory (ValueError in
// Python); other refusals become std::runtime_error. Both are logged.
TEST(RedisSettingsTest, TheFactoryKeepsBadInputApartFromOtherRefusals) {
  struct Case {
    std::string text;
    bool invalid_argument;
    std::string message;
  };
  for (const Case& c : {Case{"host:h,port:x,db:0", true,
                             "Invalid Redis connection string: 'port' must be a whole number from 1 to 65535."},
                        Case{"host:h,port:1", false, "Missing Redis key: 'db'"}}) {
    testing::LogCapture log;
    std::string what;
    bool invalid_argument = false;
    try {
      // The reader's exception passes through the factory with its type and text unchanged.
      backing_store::CreateBackingStore(Redis(c.text), "n", 1, 0);
    } catch (const std::invalid_argument& e) {
      invalid_argument = true;
      what = e.what();
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    EXPECT_EQ(what, c.message);
    EXPECT_EQ(invalid_argument, c.invalid_argument) << c.text;
    // Both kinds of refusal produce one CRITICAL line with the factory's prefix.
    EXPECT_EQ(log.Messages("CRITICAL"), std::vector<std::string>{"Failed to create backing store: " + c.message});
  }
}

}  // namespace redis_settings_test
}  // namespace tavrel
