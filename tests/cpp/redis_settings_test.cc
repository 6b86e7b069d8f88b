#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "stores/backing_store_factory.h"
#include "stores/redis_settings.h"
#include "testing/log_capture.h"

namespace tavrel {
namespace {

using backing_store::ReadRedisSettings;
using backing_store::RedisSettings;

DBConfig Redis(std::optional<std::string> connection, std::optional<std::string> table = std::string("cfg")) {
  return DBConfig{Location::REDIS, std::move(table), std::move(connection)};
}

TEST(RedisSettingsTest, ReadsTheConnectionStringGrammar) {
  struct Case {
    std::string text;
    std::string host;
    int port;
    int db;
    bool tls;
    std::optional<std::string> ca_cert;
  };
  const std::vector<Case> cases = {
      {"host:h,port:6379,db:0", "h", 6379, 0, false, {}},
      {"host:h,port:6379x,db: 3", "h", 6379, 3, false, {}},      // port digits as far as they go; db may lead with blanks
      {"host:A,port:1,db:0,host:B", "B", 1, 0, false, {}},       // the last of repeated keys wins
      {"db:-2,port:+7,host:h", "h", 7, -2, false, {}},           // any order, signs
      {"host:h,port:1,db:0,ssl:true,ca_cert:/a:b/c.pem", "h", 1, 0, true, "/a:b/c.pem"},  // ':' inside a value
      {"host:h,port:1,db:0,ssl:1,ca_cert:x", "h", 1, 0, true, "x"},
      {"host:h,port:1,db:0,ssl:TRUE,ca_cert:x", "h", 1, 0, false, {}},  // TLS files are read only with TLS
      {"host:h,port:1,db:0,ssl:yes", "h", 1, 0, false, {}},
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
    EXPECT_EQ(s.table_name, "cfg");
  }
}

TEST(RedisSettingsTest, RefusalsInTheirOrder) {
  enum Kind { kRuntime, kBadOptional, kInvalidArgument, kOutOfRange };
  struct Case {
    DBConfig config;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Redis("host:h,port:1,db:0", std::nullopt), kBadOptional, "bad optional access"},
      {Redis(std::nullopt, std::nullopt), kBadOptional, "bad optional access"},  // the table is tested first
      {Redis(std::nullopt), kRuntime, "Redis connection string not provided"},
      {Redis(""), kRuntime, "Missing Redis key: 'host'"},
      {Redis("a,host:h,port:1,db:0"), kRuntime, "Missing Redis key: 'host'"},  // the key is "a,host"
      {Redis("host:h,db:0"), kRuntime, "Missing Redis key: 'port'"},
      {Redis("host:h,port:1"), kRuntime, "Missing Redis key: 'db'"},
      {Redis("host:h,port:1,db:"), kRuntime, "Missing Redis key: 'db'"},  // an empty last value is no pair
      {Redis("host:h,port:1,db:,x:y"), kRuntime, "Invalid Redis DB value (not a number): "},
      {Redis("host:h,port:1,db:abc"), kRuntime, "Invalid Redis DB value (not a number): abc"},
      {Redis("host:h,port:1,db:3 "), kRuntime, "Invalid Redis DB value: 3 "},
      {Redis("host:h,port:1,db:2147483648"), kRuntime, "Invalid Redis DB value (out of range): 2147483648"},
      {Redis("host:h,port:x1,db:abc"), kRuntime, "Invalid Redis DB value (not a number): abc"},  // db before port
      {Redis("host:h,port:x1,db:0"), kInvalidArgument, "stoi"},
      {Redis("host:h,port:99999999999,db:0"), kOutOfRange, "stoi"},
  };
  for (const Case& c : cases) {
    const std::string label = c.config.connection_string.value_or("<none>");
    try {
      ReadRedisSettings(c.config);
      ADD_FAILURE() << label;
    } catch (const std::bad_optional_access& e) {
      EXPECT_EQ(c.kind, kBadOptional) << label;
      EXPECT_STREQ(e.what(), c.text.c_str());
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.kind, kInvalidArgument) << label;
      EXPECT_STREQ(e.what(), c.text.c_str());
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(c.kind, kOutOfRange) << label;
      EXPECT_STREQ(e.what(), c.text.c_str());
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.kind, kRuntime) << label;
      EXPECT_EQ(std::string(e.what()), c.text) << label;
    }
  }
}

TEST(RedisSettingsTest, TheFactoryTurnsEveryRefusalIntoARuntimeError) {
  for (const std::string& text : {std::string("host:h,port:x,db:0"), std::string("host:h,port:1")}) {
    testing::LogCapture log;
    std::string what;
    try {
      backing_store::CreateBackingStore(Redis(text), "n", 1, 0);
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    const std::string expected = text == "host:h,port:x,db:0" ? "stoi" : "Missing Redis key: 'db'";
    EXPECT_EQ(what, expected);
    EXPECT_EQ(log.Messages("CRITICAL"), std::vector<std::string>{"Failed to create backing store: " + expected});
  }
}

}  // namespace
}  // namespace tavrel
