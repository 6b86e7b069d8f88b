// A writer that loses its Redis writer lock while it is stopped in the middle
// of a call (its process stopped, or the server paused, past the lock's
// expiry) while another writer goes on: on resume its call fails and writes
// nothing more, and no acknowledged item of either writer is lost.
//
// The first writer runs in a process of its own (this test binary, running
// the disabled test below), reaching the server through a fault proxy that
// holds back its first write of the call, so that it is surely stopped
// while it holds the lock.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/client.h"
#include "engine/index_engine.h"
#include "stores/redis/redis_keystore.h"
#include "testing/error_text.h"
#include "testing/fencing_writes.h"
#include "testing/fault_proxy.h"
#include "testing/index_inspector.h"
#include "testing/programs.h"
#include "testing/redis_server.h"

extern char** environ;

namespace tavrel {
namespace redis_fencing_test {

using std::chrono::milliseconds;

using testing::fencing::Add;
using testing::fencing::Ids;
using testing::fencing::kDim;
using testing::fencing::kFromParent;
using testing::fencing::kKey;
using testing::fencing::kLists;
using testing::fencing::kToParent;
using testing::fencing::RedisClient;

enum class Stall { kWriterStopped, kServerPaused };

class RedisFencingTest : public ::testing::TestWithParam<Stall> {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_REDIS();
    server_ = std::make_unique<testing::PrivateRedisServer>(std::vector<std::string>{});
    ASSERT_TRUE(server_->running());
    proxy_ = std::make_unique<testing::FaultProxy>(server_->port());
  }
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (server_ && server_->running()) ::kill(server_->pid(), SIGCONT);
  }

  // Starts the first writer; returns once it acknowledged batch "a".
  void StartWriter() {
    int up[2], down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    // The writer: tests/cpp/programs/redis_fencing_writer.cc.
    const std::string writer = testing::ProgramPath("redis_fencing_writer");
    std::vector<std::string> args = {writer, proxy_->Location(), table_, name_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, up[1], kToParent);
    posix_spawn_file_actions_adddup2(&actions, down[0], kFromParent);
    ASSERT_EQ(posix_spawn(&child_, writer.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(up[1]);
    ::close(down[0]);
    from_child_ = up[0];
    to_child_ = down[1];
    ASSERT_EQ(ReadLine(), "a");
  }

  // A line from the writer ("" when it ended without one).
  std::string ReadLine() {
    std::string line;
    char c = 0;
    for (;;) {
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, 120000) <= 0 || ::read(from_child_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }

  std::unique_ptr<testing::PrivateRedisServer> server_;
  std::unique_ptr<testing::FaultProxy> proxy_;
  const std::string table_ = testing::UniqueName("cfg");
  const std::string name_ = testing::UniqueName("fenced");
  pid_t child_ = -1;
  int from_child_ = -1, to_child_ = -1;
};

TEST_P(RedisFencingTest, AWriterThatLostItsLockWritesNothingMoreAndNoAcknowledgedItemIsLost) {
  Client client = RedisClient(server_->Plain(), table_);
  client.CreateIndex(name_, kKey, IndexIVFFlat(kDim, kLists, DistanceMetric::SquaredEuclidean), 0, nullptr);
  StartWriter();

  // The writer's next call takes the lock and is held at its first write.
  proxy_->StallWritesContaining("HSET");
  ASSERT_EQ(::write(to_child_, "g", 1), 1);
  for (int i = 0; i < 2000 && !proxy_->WritesStalled(); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(proxy_->WritesStalled());

  auto other = client.LoadIndex(name_, kKey, 0, nullptr);
  if (GetParam() == Stall::kWriterStopped) {
    // Stopped, the writer renews nothing: the other writer waits for the
    // expiry and goes on.
    ::kill(child_, SIGSTOP);
    Add(*other, "c");
    ::kill(child_, SIGCONT);
  } else {
    // The server stops past the expiry; the other writer's call waits for it.
    ::kill(server_->pid(), SIGSTOP);
    std::thread writer([&] { Add(*other, "c"); });
    std::this_thread::sleep_for(milliseconds(1500));
    ::kill(server_->pid(), SIGCONT);
    writer.join();
  }
  proxy_->ReleaseWrites();
  const std::string outcome = ReadLine();
  EXPECT_TRUE(testing::StartsWith(outcome, "b failed: Error ingesting: Index " + name_ +
                                               ": this process lost its writer lock ("))
      << outcome;
  EXPECT_NE(outcome.find("); the call stopped and wrote nothing more"), std::string::npos) << outcome;
  int status = 0;
  ASSERT_EQ(::waitpid(child_, &status, 0), child_);
  child_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Nothing of "b" is stored; "a" and "c" are found, each once, and a later
  // writer (whose counters nothing stale rolled back) adds "d" beside them.
  auto reopened = client.LoadIndex(name_, kKey, 0, nullptr);
  EXPECT_TRUE(reopened->Get(Ids("b", 40), {}).empty());
  Add(*reopened, "d");
  QueryParams params;
  params.top_k = 1000;
  params.n_probes = kLists;
  const QueryResults results = reopened->Query(Matrix<float>(std::vector<float>(kDim, 1.0f), kDim), params);
  std::multiset<std::string> found;
  for (int32_t k = 0; k < results.counts[0]; ++k) found.insert(results.ids.Row(0)[k]);
  std::multiset<std::string> expected;
  for (const std::string batch : {"a", "c", "d"}) {
    for (const std::string& id : Ids(batch, 40)) expected.insert(id);
  }
  EXPECT_EQ(found, expected);
  EXPECT_EQ(reopened->Get(Ids("a", 40), {}).size() + reopened->Get(Ids("c", 40), {}).size(), 80u);
}

INSTANTIATE_TEST_SUITE_P(Stalls, RedisFencingTest, ::testing::Values(Stall::kWriterStopped, Stall::kServerPaused),
                         [](const auto& info) {
                           return info.param == Stall::kWriterStopped ? "WriterStopped" : "ServerPaused";
                         });

}  // namespace redis_fencing_test
}  // namespace tavrel
