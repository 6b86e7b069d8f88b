// The process-wide logger. Lines look like
//   [2026-01-31 12:00:00][ERROR] message
// and go to the log file when file output is on and the file is open, else
// INFO/WARNING to standard output and ERROR/CRITICAL to standard error.
// Thread safety: every member may be called from any thread, including
// OpenMP workers; a line is formatted outside the lock and written whole
// under it, so lines never interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

namespace tavrel {

enum class LogLevel : int32_t { INFO = 0, WARNING = 1, ERROR = 2, CRITICAL = 3 };

class Logger {
 public:
  // The one Logger of the process, created at first use (level ERROR, console).
  static Logger& Instance();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  // Sets the minimum level and target. With to_file, (re)opens `path` for
  // appending; when that fails, says so on standard error and stays on the console.
  void Configure(LogLevel level, bool to_file, const std::string& path);

  // Writes one line when `level` is at least the minimum level. Never throws
  // for output errors.
  void Log(LogLevel level, const std::string& message);

  void Info(const std::string& message) { Log(LogLevel::INFO, message); }
  void Warning(const std::string& message) { Log(LogLevel::WARNING, message); }
  void Error(const std::string& message) { Log(LogLevel::ERROR, message); }
  void Critical(const std::string& message) { Log(LogLevel::CRITICAL, message); }
  void Debug(const std::string&) {}  // there is no debug level

  LogLevel MinLevel() const { return static_cast<LogLevel>(min_level_.load(std::memory_order_relaxed)); }

 private:
  Logger() = default;

  std::atomic<int32_t> min_level_{static_cast<int32_t>(LogLevel::ERROR)};
  bool to_file_ = false;
  std::ofstream file_;
  std::mutex mutex_;
};

// Loggers of the running index: set when an index is created or opened,
// never reset to null. Code without an index at hand logs through these.
extern std::atomic<Logger*> g_index_logger;
extern std::atomic<Logger*> g_engine_logger;

// The logger a component should use: its pointer when set, else the singleton.
Logger& IndexLogger();
Logger& EngineLogger();

// Logs an ERROR line and throws E with `text`, so that what a caller
// catches is in the log as well; with `detail`, the line is the detail,
// which says more than the exception. Through `log`, or EngineLogger.
template <typename E = std::runtime_error>
[[noreturn]] void LogAndThrow(Logger& log, const std::string& text) {
  log.Error(text);
  throw E(text);
}
template <typename E = std::runtime_error>
[[noreturn]] void LogAndThrow(Logger& log, const std::string& text, const std::string& detail) {
  log.Error(detail);
  throw E(text);
}
template <typename E = std::runtime_error>
[[noreturn]] void LogAndThrow(const std::string& text) {
  LogAndThrow<E>(EngineLogger(), text);
}
template <typename E = std::runtime_error>
[[noreturn]] void LogAndThrow(const std::string& text, const std::string& detail) {
  LogAndThrow<E>(EngineLogger(), text, detail);
}

// Logs a CRITICAL line and throws E with the same text: for failures that
// stop a whole call or may have left it half done, which the log must show
// above the errors a caller's arguments cause.
template <typename E = std::runtime_error>
[[noreturn]] void LogCriticalAndThrow(Logger& log, const std::string& text) {
  log.Critical(text);
  throw E(text);
}

}  // namespace tavrel
