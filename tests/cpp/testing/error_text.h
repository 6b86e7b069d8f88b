// Test helpers: the text of the exception a call throws, for exact-message
// checks in tables of cases.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace tavrel::testing {

// The text of the std::exception `body` throws, or "" when it throws none.
template <typename Body>
std::string ErrorOf(Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

inline bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Runs `call` and expects an exception of type E whose text is `message`.
template <typename E, typename Call>
void ExpectThrowWithMessage(Call&& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception; expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(e.what(), message);
  }
}

}  // namespace tavrel::testing
