// Test helper: the text of the exception a call throws, for exact-message
// checks in tables of cases.
#pragma once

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

}  // namespace tavrel::testing
