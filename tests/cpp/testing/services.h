// Test helper: whether the test command runs the tests, in which case a
// server that scripts/services.sh should have started is a failure when
// missing, never a skip.
#pragma once

#include <cstdlib>
#include <string>

namespace tavrel::testing {

inline bool ServicesRequired() {
  const char* text = std::getenv("TAVREL_REQUIRE_SERVICES");
  return text != nullptr && std::string(text) == "1";
}

}  // namespace tavrel::testing
