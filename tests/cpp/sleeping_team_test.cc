// SleepingTeam: regions whose parts claim their work, run on the calling
// thread and on workers that sleep between regions.
#include "base/sleeping_team.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavrel {
namespace sleeping_team_test {

// Pieces [0, n) claimed by whichever part asks first.
struct Claims {
  explicit Claims(size_t n) : runs(n) {}
  void Part(int worker, int team) {
    if (worker < 0 || worker >= team) bad_worker = true;
    for (size_t piece = next++; piece < runs.size(); piece = next++) ++runs[piece];
  }
  std::atomic<size_t> next{0};
  std::vector<std::atomic<int>> runs;
  std::atomic<bool> bad_worker{false};
};

TEST(SleepingTeam, EveryPieceOfEveryRegionRunsOnce) {
  // Regions back to back, of growing and shrinking teams, while another
  // thread rouses the workers between and during them: a worker that wakes
  // late or roused must neither run a closed region nor miss the next one.
  SleepingTeam team;
  team.Rouse(6);  // before any worker started: nothing to wake
  std::atomic<bool> done{false};
  uint64_t rousings = 0;
  std::thread rouser([&] {
    while (!done) {
      team.Rouse(1 + static_cast<int>(rousings++ % 8));
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  for (int region = 0; region < 2000; ++region) {
    const int size = 1 + region % 6;
    Claims claims(1 + region % 97);
    if (region % 3 == 0) team.Rouse(size);
    ASSERT_TRUE(team.TryRun(size, [&](int worker) { claims.Part(worker, size); }));
    ASSERT_FALSE(claims.bad_worker) << region;
    for (size_t piece = 0; piece < claims.runs.size(); ++piece) ASSERT_EQ(claims.runs[piece], 1) << region;
  }
  done = true;
  rouser.join();
}

TEST(SleepingTeam, WorkersLeftOutOfNarrowRegionsJoinTheNextWideOne) {
  // Narrow regions and rousings wake only the workers they name; the others
  // sleep on and must still take the next region that names them. Each wide
  // region's calling part waits (bounded) for every worker to arrive.
  SleepingTeam team;
  constexpr int kWide = 8;
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> arrived{0};
    ASSERT_TRUE(team.TryRun(kWide, [&](int worker) {
      ++arrived;
      if (worker != 0) return;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (arrived < kWide && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }));
    ASSERT_EQ(arrived, kWide) << round;
    const int narrow = 1 + round % 3;
    team.Rouse(narrow);
    for (int region = 0; region < 3; ++region) {
      Claims claims(40);
      ASSERT_TRUE(team.TryRun(narrow, [&](int worker) { claims.Part(worker, narrow); }));
      ASSERT_FALSE(claims.bad_worker) << round;
      for (size_t piece = 0; piece < claims.runs.size(); ++piece) ASSERT_EQ(claims.runs[piece], 1) << round;
    }
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));  // asleep again
  }
}

TEST(SleepingTeam, AnotherCallWaitsItsTurnOutside) {
  SleepingTeam team;
  bool inner = true;
  ASSERT_TRUE(team.TryRun(3, [&](int worker) {
    if (worker != 0) return;
    std::thread other([&] { inner = team.TryRun(2, [](int) {}); });
    other.join();
  }));
  EXPECT_FALSE(inner);
  EXPECT_TRUE(team.TryRun(2, [](int) {}));
}

TEST(SleepingTeam, APartsExceptionComesOutOnceEveryPartEnded) {
  SleepingTeam team;
  std::atomic<int> running{0};
  EXPECT_THROW(team.TryRun(4,
                           [&](int worker) {
                             ++running;
                             std::this_thread::sleep_for(std::chrono::milliseconds(5));
                             --running;
                             if (worker == 0) throw std::length_error("part");
                           }),
               std::length_error);
  EXPECT_EQ(running, 0);
  // A worker's exception too, and the team runs on after it.
  std::atomic<bool> thrown{false};
  try {
    team.TryRun(4, [&](int worker) {
      if (worker == 0) {
        // Waits for a worker to have thrown, or gives up after a second.
        for (int i = 0; i < 1000 && !thrown; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
      }
      thrown = true;
      throw std::out_of_range("worker");
    });
  } catch (const std::out_of_range&) {
  }
  Claims claims(50);
  EXPECT_TRUE(team.TryRun(4, [&](int worker) { claims.Part(worker, 4); }));
  for (size_t piece = 0; piece < claims.runs.size(); ++piece) EXPECT_EQ(claims.runs[piece], 1);
}

TEST(SleepingTeam, AForkedChildNeitherUsesNorWaitsForItsParentsWorkers) {
  auto team = std::make_unique<SleepingTeam>();
  ASSERT_TRUE(team->TryRun(4, [](int) {}));
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The parent's workers do not exist here: the team refuses regions, and
    // ending it does not wait for them.
    alarm(20);
    team->Rouse(4);
    const bool ran = team->TryRun(4, [](int) {});
    team.reset();
    _exit(ran ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(team->TryRun(4, [](int) {}));
}

}  // namespace sleeping_team_test
}  // namespace tavrel
