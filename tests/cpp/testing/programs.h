// Test helper: the path of a helper program built beside the test binary
// (tests/cpp/programs/NAME.cc is built as tavrel_NAME).
#pragma once

#include <filesystem>
#include <string>

namespace tavrel::testing {

inline std::string ProgramPath(const std::string& name) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / ("tavrel_" + name)).string();
}

}  // namespace tavrel::testing
