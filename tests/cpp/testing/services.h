// Whether the test command started the servers: then a missing server fails a
// test instead of skipping it.
#pragma once

#include <cstdlib>
#include <string>

namespace tavrel::testing {

inline bool ServicesRequired() {
  const char* text = std::getenv("TAVREL_REQUIRE_SERVICES");
  return text != nullptr && std::string(text) == "1";
}

}  // namespace tavrel::testing
