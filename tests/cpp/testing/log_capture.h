// Test helper: routes the process-wide Logger to a private file at INFO level
// for the life of the object, and hands back the lines written meanwhile.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/logger.h"

namespace tavrel::testing {

struct LogLine {
  std::string level;
  std::string message;  // may span several text lines
  bool operator==(const LogLine& o) const { return level == o.level && message == o.message; }
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& line) {
  return os << "[" << line.level << "] " << line.message;
}

class LogCapture {
 public:
  LogCapture() {
    static std::atomic<int> serial{0};
    path_ = ::testing::TempDir() + "log_capture_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + ".log";
    std::remove(path_.c_str());
    Logger::Instance().Configure(LogLevel::INFO, true, path_);
  }
  ~LogCapture() {
    Logger::Instance().Configure(LogLevel::ERROR, false, "");
    std::remove(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line written so far, in order.
  std::vector<LogLine> Lines() const;

  // The messages written at `level`, in order.
  std::vector<std::string> Messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& line : Lines()) {
      if (line.level == level) out.push_back(line.message);
    }
    return out;
  }

  // Whether any line's message contains `fragment`.
  bool Contains(const std::string& fragment) const {
    for (const auto& line : Lines()) {
      if (line.message.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::string path_;
};

}  // namespace tavrel::testing
