// Test helper: a scripted server on loopback that speaks the Redis protocol
// well enough for one client's commands, answering each as a test says:
// whole, a byte at a time, never, or with the connection cut, or flooding
// the client after a reply's header. SELECT and PING answer +OK and +PONG
// unless the script says otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::testing {

struct FakeReply {
  enum class How {
    kWhole,  // the bytes at once
    kDrip,   // one byte every `interval`
    kStall,  // nothing, until the client goes
    kCut,    // the connection closed without a reply
    kFlood,  // the bytes, then filler for as long as the client takes it
  };
  std::string bytes;
  How how = How::kWhole;
  std::chrono::milliseconds interval{0};
};

// A command as the client sent it: its arguments, the name upper-cased.
using FakeScript = std::function<FakeReply(const std::vector<std::string>& command)>;

class FakeRedisServer {
 public:
  explicit FakeRedisServer(FakeScript script);
  ~FakeRedisServer();  // closes the listener and every connection, joins the threads
  FakeRedisServer(const FakeRedisServer&) = delete;
  FakeRedisServer& operator=(const FakeRedisServer&) = delete;

  int port() const { return port_; }
  // "host:127.0.0.1,port:P,db:0"
  std::string Location() const;
  // Names of the commands received so far, in order.
  std::vector<std::string> Commands();
  // Bytes sent by kFlood replies before the client stopped taking them.
  uint64_t flooded_bytes() const { return flooded_.load(); }

 private:
  void Accept();
  void Serve(int fd);
  bool Answer(int fd, const FakeReply& reply);

  FakeScript script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> flooded_{0};
  std::mutex mutex_;  // guards the members below
  std::vector<std::string> commands_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tavrel::testing
