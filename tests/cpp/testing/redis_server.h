// Test helper: the Redis servers that scripts/services.sh started (found
// through TAVREL_TEST_REDIS_* variables), servers of a test's own
// (PrivateRedisServer), and a raw connection to look at stored bytes.
//
// Without the shared servers a test skips, unless the test command runs it
// (TAVREL_REQUIRE_SERVICES=1): then it fails.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/db_config.h"
#include "stores/redis/redis_connection.h"
#include "services.h"


namespace tavrel::testing {

inline std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

struct RedisServers {
  std::string port;
  std::string tls_port;
  std::string ca, other_ca, client_cert, client_key;
  std::string server_cert, server_key, wrong_name_cert, wrong_name_key;
  std::string binary;

  // "host:127.0.0.1,port:P,db:N"
  std::string Plain(int db = 0) const { return "host:127.0.0.1,port:" + port + ",db:" + std::to_string(db); }
  // The TLS server with the test CA and the client certificate.
  std::string Tls(int db = 0) const {
    return "host:localhost,port:" + tls_port + ",db:" + std::to_string(db) + ",ssl:true,ca_cert:" + ca +
           ",cert:" + client_cert + ",key:" + client_key;
  }
};

// The shared servers, or null when the test command did not start them.
inline const RedisServers* SharedRedis() {
  static const std::optional<RedisServers> servers = []() -> std::optional<RedisServers> {
    if (Env("TAVREL_TEST_REDIS_PORT").empty()) return std::nullopt;
    RedisServers s;
    s.port = Env("TAVREL_TEST_REDIS_PORT");
    s.tls_port = Env("TAVREL_TEST_REDIS_TLS_PORT");
    s.ca = Env("TAVREL_TEST_REDIS_CA");
    s.other_ca = Env("TAVREL_TEST_REDIS_OTHER_CA");
    s.client_cert = Env("TAVREL_TEST_REDIS_CLIENT_CERT");
    s.client_key = Env("TAVREL_TEST_REDIS_CLIENT_KEY");
    s.server_cert = Env("TAVREL_TEST_REDIS_SERVER_CERT");
    s.server_key = Env("TAVREL_TEST_REDIS_SERVER_KEY");
    s.wrong_name_cert = Env("TAVREL_TEST_REDIS_WRONG_NAME_CERT");
    s.wrong_name_key = Env("TAVREL_TEST_REDIS_WRONG_NAME_KEY");
    s.binary = Env("TAVREL_TEST_REDIS_SERVER");
    return s;
  }();
  return servers ? &*servers : nullptr;
}

inline constexpr const char* kNoRedis =
    "no Redis test server: run through scripts/test.sh, which starts one (TAVREL_TEST_REDIS_PORT is unset)";

// In a test body or SetUp: stops the test when the shared servers are absent.
#define TAVREL_REQUIRE_REDIS()                                                     \
  do {                                                                             \
    if (::tavrel::testing::SharedRedis() == nullptr) {                             \
      if (::tavrel::testing::ServicesRequired()) FAIL() << ::tavrel::testing::kNoRedis; \
      GTEST_SKIP() << ::tavrel::testing::kNoRedis;                                 \
    }                                                                              \
  } while (0)

// Names and partition ids no other test (or run) uses on the shared servers.
inline uint64_t RandomU64() {
  static std::mt19937_64 gen(std::random_device{}());
  return gen();
}
inline std::string UniqueName(const std::string& prefix) {
  std::ostringstream out;
  out << prefix << "_" << std::hex << RandomU64();
  return out.str();
}

inline DBConfig RedisConfig(const std::string& table, const std::string& connection) {
  return DBConfig{Location::REDIS, table, connection};
}

// A connection outside any store, for reading and planting raw bytes.
inline std::unique_ptr<backing_store::RedisConnection> RawRedis(const std::string& connection_string) {
  auto connection =
      backing_store::OpenRedisDatabase(backing_store::ReadRedisSettings(RedisConfig("raw", connection_string)));
  connection->set_default_bound({uint64_t{1} << 30, uint64_t{1} << 24});  // whatever a test looks at
  return connection;
}

inline std::string Text(const redisReply& reply) { return std::string(reply.str, reply.len); }

inline int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// A redis-server of the test's own, on a free loopback port, in a folder of
// its own, without persistence unless the arguments ask for it. Killed when
// the object goes.
class PrivateRedisServer {
 public:
  // tls: TLS only, with the given server certificate (the test CA signed it).
  explicit PrivateRedisServer(std::vector<std::string> extra_args, bool tls = false,
                              const std::string& cert = "", const std::string& key = "")
      : extra_(std::move(extra_args)), tls_(tls), cert_(cert), key_(key) {
    dir_ = std::filesystem::path(::testing::TempDir()) / UniqueName("redis");
    std::filesystem::create_directories(dir_);
    for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
      port_ = FreeLoopbackPort();
      Start();
    }
  }
  ~PrivateRedisServer() {
    Kill();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  PrivateRedisServer(const PrivateRedisServer&) = delete;
  PrivateRedisServer& operator=(const PrivateRedisServer&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }  // to stop (SIGSTOP) and resume it
  std::string Plain(int db = 0) const {
    return "host:127.0.0.1,port:" + std::to_string(port_) + ",db:" + std::to_string(db);
  }

  // Starts the server (again) on the same port and folder; sets running().
  void Start() {
    const RedisServers* shared = SharedRedis();
    const std::string binary = shared != nullptr && !shared->binary.empty() ? shared->binary : "redis-server";
    std::vector<std::string> args = {binary, "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                                     "--dir", dir_.string(), "--logfile", (dir_ / "redis.log").string()};
    if (tls_) {
      args.insert(args.end(), {"--port", "0", "--tls-port", std::to_string(port_), "--tls-cert-file", cert_,
                               "--tls-key-file", key_, "--tls-ca-cert-file", shared->ca, "--tls-auth-clients",
                               "no"});
    } else {
      args.insert(args.end(), {"--port", std::to_string(port_)});
    }
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The server must not outlive a test that crashes, nor hold the test's
      // output open: ctest waits for that output to close before it goes on.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
      }
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    pid_ = pid;
    for (int i = 0; i < 100; ++i) {
      if (Listening(port_)) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it gave up (port taken?)
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Kill();
  }

  // Ends the server at once, as a crash would.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::vector<std::string> extra_;
  bool tls_;
  std::string cert_, key_;
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tavrel::testing
