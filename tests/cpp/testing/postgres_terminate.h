// Test helper: ends sessions of the PostgreSQL test server, as an
// administrator's kill or a restart would, and waits until the client side
// can see it: the server stops listing a session before its process has
// closed the socket, so the wait is for each server process to be gone.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/postgres_server.h"

namespace tavrel::testing {

// Ends the client sessions that `where` selects (an SQL condition on
// pg_stat_activity); fails the test when it selects none.
inline void TerminatePostgresSessions(const std::string& where) {
  const auto rows = Sql("SELECT pid, pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
                        "AND backend_type = 'client backend' AND (" + where + ");");
  ASSERT_FALSE(rows.empty()) << where;
  for (const auto& row : rows) {
    const std::filesystem::path process = "/proc/" + row[0];
    for (int i = 0; i < 1000 && std::filesystem::exists(process); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(std::filesystem::exists(process)) << "server process " << row[0] << " did not end";
  }
}

}  // namespace tavrel::testing
