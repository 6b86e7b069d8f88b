/*
 * Defines the process-wide logger, the two global logger pointers with their fallback to it, and
 * how one line is built and routed. Log drops lines below the atomic minimum level before any
 * formatting, builds the timestamped line without the lock, then takes the mutex to choose the
 * target and write. Configure changes the level, target and file under that same mutex, so a line
 * never goes to a half-opened file.
 */
#include "core/logger.h"

#include <chrono>
#include <ctime>
#include <iostream>

namespace tavrel {

std::atomic<Logger*> g_index_logger{nullptr};
std::atomic<Logger*> g_engine_logger{nullptr};

// The acquire load pairs with a release store of the pointer, so the Logger it names is seen fully
// built; while it is null the singleton is used.
Logger& IndexLogger() {
  Logger* logger = g_index_logger.load(std::memory_order_acquire);
  return logger != nullptr ? *logger : Logger::Instance();
}

Logger& EngineLogger() {
  Logger* logger = g_engine_logger.load(std::memory_order_acquire);
  return logger != nullptr ? *logger : Logger::Instance();
}

Logger& Logger::Instance() {
  static Logger instance;  // destroyed at exit, which closes the file
  return instance;
}

// Swallows any exception from closing, so destruction at exit never throws.
Logger::~Logger() {
  try {
    if (file_.is_open()) file_.close();
  } catch (...) {
  }
}

namespace {

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::ERROR: return "ERROR";
    case LogLevel::CRITICAL: return "CRITICAL";
    case LogLevel::WARNING: return "WARNING";
    // INFO, and any value outside the enum, print as INFO.
    default: return "INFO";
  }
}

}  // namespace

void Logger::Log(LogLevel level, const std::string& message) {
  // With the default minimum ERROR (2), a WARNING (1) line is dropped here.
  if (static_cast<int32_t>(level) < min_level_.load(std::memory_order_relaxed)) return;

  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);  // reentrant: workers log concurrently
  char stamp[32];
  // strftime returns 0 when the text does not fit, so stamp_len, not a terminator, bounds what is
  // appended.
  const size_t stamp_len = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

  std::string line;
  line.reserve(message.size() + 40);
  line += '[';
  line.append(stamp, stamp_len);
  line += "][";
  line += LevelName(level);
  line += "] ";
  line += message;
  line += '\n';

  std::lock_guard<std::mutex> lock(mutex_);
  if (to_file_ && file_.is_open()) {
    file_.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Flushing each line puts it in the file before Log returns.
    file_.flush();
  } else if (level == LogLevel::ERROR || level == LogLevel::CRITICAL) {
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  } else {
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
}

void Logger::Configure(LogLevel level, bool to_file, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The level is stored even when opening the file fails below.
  min_level_.store(static_cast<int32_t>(level), std::memory_order_relaxed);
  to_file_ = to_file;
  if (!to_file) return;
  if (file_.is_open()) file_.close();
  // Clears error flags left by an earlier failed open or write before reopening.
  file_.clear();
  file_.open(path, std::ios::out | std::ios::app);
  if (file_.fail()) {
    std::cerr << "[Logger] Failed to open log file: " << path << std::endl;
    // Lines then go to the console and file_ stays closed.
    to_file_ = false;
  } else {
    file_.clear();
  }
}

}  // namespace tavrel
