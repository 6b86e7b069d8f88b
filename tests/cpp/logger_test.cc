/*
 * Tests the process-wide logger through its singleton: level filtering, which console stream each
 * level goes to, line format, appending to a file and falling back to the console, and whole lines
 * under many threads. Each fixture test gets its own log file path, and teardown puts the
 * singleton back to ERROR on the console so no test leaks its setup into the next.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "core/logger.h"

namespace tavrel {
namespace logger_test {

// Reads the whole file; a missing file gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ctest runs tests in parallel processes: one file per test and process.
    path_ = ::testing::TempDir() + "tavrel_logger_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
            std::to_string(getpid()) + ".log";
    // Removes any file left from an earlier run so that only this test's lines are checked.
    std::remove(path_.c_str());
  }
  void TearDown() override {
    Logger::Instance().Configure(LogLevel::ERROR, false, "");
    std::remove(path_.c_str());
  }
  std::string path_;
};

// At ERROR, INFO and WARNING are dropped and ERROR and CRITICAL go to stderr, each as "[date
// time][LEVEL] text".
TEST_F(LoggerTest, ConsoleModeFiltersByLevelAndPicksTheStream) {
  Logger& logger = Logger::Instance();
  logger.Configure(LogLevel::ERROR, false, "");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  logger.Info("quiet info");
  logger.Warning("quiet warning");
  logger.Debug("never");
  logger.Error("loud error");
  logger.Critical("loud critical");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Nothing at or above the level went to stdout.
  EXPECT_EQ(out, "");
  const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[ERROR\] loud error\n)"
                        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[CRITICAL\] loud critical\n)");
  EXPECT_TRUE(std::regex_match(err, line)) << err;

  // At INFO, INFO and WARNING go to stdout; an empty message still gives a line, and a newline in
  // a message is written as it stands.
  logger.Configure(LogLevel::INFO, false, "");
  ::testing::internal::CaptureStdout();
  logger.Info("");
  logger.Warning("two\nlines");
  const std::string info = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(info, std::regex(R"(\[[^\]]+\]\[INFO\] \n\[[^\]]+\]\[WARNING\] two\nlines\n)")))
      << info;
}

TEST_F(LoggerTest, FileModeAppendsAndReturnsToConsole) {
  {
    std::ofstream existing(path_);
    existing << "kept\n";
  }
  Logger& logger = Logger::Instance();
  logger.Configure(LogLevel::INFO, true, path_);
  logger.Info("first");
  logger.Critical("second");
  logger.Debug("dropped");
  std::string content = ReadFile(path_);  // flushed after each line
  // The file starts with the line written beforehand, so opening it appends and does not truncate.
  EXPECT_EQ(content.rfind("kept\n", 0), 0u);
  EXPECT_NE(content.find("][INFO] first\n"), std::string::npos);
  EXPECT_NE(content.find("][CRITICAL] second\n"), std::string::npos);
  EXPECT_EQ(content.find("dropped"), std::string::npos);

  // Turning file mode off sends lines to stdout even with the path still given, and they no longer
  // reach the file.
  logger.Configure(LogLevel::INFO, false, path_);
  ::testing::internal::CaptureStdout();
  logger.Info("to console");
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("][INFO] to console\n"), std::string::npos);
  EXPECT_EQ(ReadFile(path_).find("to console"), std::string::npos);

  // Turning file mode back on appends to the same file again.
  logger.Configure(LogLevel::INFO, true, path_);
  logger.Info("again");
  EXPECT_NE(ReadFile(path_).find("][INFO] again\n"), std::string::npos);
}

// An empty path and a path in a missing directory each print exactly one failure line on stderr,
// and later lines still reach stdout.
TEST_F(LoggerTest, UnopenableFileFallsBackToConsole) {
  Logger& logger = Logger::Instance();
  for (const std::string& bad : {std::string(""), ::testing::TempDir() + "missing-dir/x/y.log"}) {
    ::testing::internal::CaptureStderr();
    logger.Configure(LogLevel::INFO, true, bad);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Logger] Failed to open log file: " + bad + "\n");
    ::testing::internal::CaptureStdout();
    logger.Info("still here");
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("][INFO] still here\n"), std::string::npos);
  }
}

// Eight threads write 4000 lines; each line read back must match the whole format, and the count
// must be exact, so no line is lost, split or run into another.
TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
  Logger& logger = Logger::Instance();
  logger.Configure(LogLevel::INFO, true, path_);
  constexpr int kLines = 4000;
#pragma omp parallel for num_threads(8)
  for (int i = 0; i < kLines; ++i) {
    logger.Log(i % 2 ? LogLevel::WARNING : LogLevel::INFO, "worker line " + std::to_string(i) + " end");
  }
  std::istringstream lines(ReadFile(path_));
  const std::regex whole(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[(INFO|WARNING)\] worker line \d+ end)");
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
    ++count;
  }
  EXPECT_EQ(count, kLines);
}

// With no logger set, both accessors are expected to return the singleton itself.
TEST(LoggerPointers, FallBackToTheSingletonUntilSet) {
  EXPECT_EQ(&IndexLogger(), &Logger::Instance());
  EXPECT_EQ(&EngineLogger(), &Logger::Instance());
}

}  // namespace logger_test
}  // namespace tavrel
