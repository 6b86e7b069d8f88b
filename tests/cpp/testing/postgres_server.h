// Test helper: the PostgreSQL server that scripts/services.sh starts. Its
// libpq connection string is in TAVREL_TEST_POSTGRES. Without it a test
// skips, unless TAVREL_REQUIRE_SERVICES=1 (the test command), where a missing
// server is a failure.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/db_config.h"
#include "services.h"


namespace tavrel::testing {

inline std::optional<std::string> PostgresConnectionString() {
  const char* text = std::getenv("TAVREL_TEST_POSTGRES");
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::string(text);
}

// In a test body or SetUp: skip (or fail under the test command) without a server.
#define TAVREL_REQUIRE_POSTGRES()                                                          \
  do {                                                                                      \
    if (!::tavrel::testing::PostgresConnectionString()) {                                   \
      if (::tavrel::testing::ServicesRequired()) FAIL() << "TAVREL_TEST_POSTGRES is not set"; \
      GTEST_SKIP() << "no PostgreSQL server: TAVREL_TEST_POSTGRES is not set";              \
    }                                                                                       \
  } while (0)

// A table name no other test (or test process) uses.
inline std::string FreshTableName(const std::string& stem) {
  static std::atomic<int> serial{0};
  return stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
}

inline DBConfig PostgresLocation(const std::string& table) {
  return DBConfig{Location::POSTGRES, table, PostgresConnectionString().value_or("")};
}

// Runs SQL over a connection of its own and returns the rows as text cells;
// throws std::runtime_error when the statement fails.
inline std::vector<std::vector<std::string>> Sql(const std::string& text) {
  PGconn* conn = PQconnectdb(PostgresConnectionString().value_or("").c_str());
  PGresult* result = PQexec(conn, text.c_str());
  const ExecStatusType status = PQresultStatus(result);
  std::vector<std::vector<std::string>> rows;
  const std::string error = PQerrorMessage(conn);
  if (status == PGRES_TUPLES_OK) {
    for (int r = 0; r < PQntuples(result); ++r) {
      rows.emplace_back();
      for (int c = 0; c < PQnfields(result); ++c) rows.back().emplace_back(PQgetvalue(result, r, c));
    }
  }
  PQclear(result);
  PQfinish(conn);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw std::runtime_error(text + ": " + error);
  return rows;
}

// A connection string that names its connections `application`, so a test
// can count its own among those of tests running at the same time.
inline std::string NamedConnectionString(const std::string& application) {
  return PostgresConnectionString().value_or("") + " application_name=" + application;
}

// Open connections named `application`, once their number is `expected`, or
// after five seconds: a closed connection's server process leaves the
// activity list a moment later.
inline int OpenConnectionsSettleAt(const std::string& application, int expected) {
  const auto count = [&] {
    return std::stoi(Sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + application + "';")[0][0]);
  };
  int open = count();
  for (int i = 0; i < 250 && open != expected; ++i) {
    ::usleep(20000);
    open = count();
  }
  return open;
}

}  // namespace tavrel::testing
