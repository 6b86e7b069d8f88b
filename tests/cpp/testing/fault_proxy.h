// Test helper: a TCP proxy on loopback in front of a real server that can
// pass, stall, drip or cut the traffic of its connections, as a slow or
// failing network would.
//
// Server-to-client traffic follows mode(): pass, stall (held back), drip
// (one byte every drip interval) or cut (every connection closed). Client-
// to-server traffic passes, except that once StallWritesContaining(text) is
// armed, the first connection whose client sends those bytes is held at
// that point until ReleaseWrites(): a client stopped in the middle of a
// call.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::testing {

class FaultProxy {
 public:
  enum class Mode { kPass, kStall, kDrip, kCut };

  explicit FaultProxy(int upstream_port);
  ~FaultProxy();  // closes everything, joins the threads
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  // "host:127.0.0.1,port:P,db:N"
  std::string Location(int db = 0) const;

  void set_mode(Mode mode, std::chrono::milliseconds drip_interval = std::chrono::milliseconds(20));
  void StallWritesContaining(const std::string& text);
  // Whether a connection is held by StallWritesContaining.
  bool WritesStalled();
  void ReleaseWrites();

 private:
  struct Pair;
  void Accept();
  void Pump(Pair* pair);

  int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<Mode> mode_{Mode::kPass};
  std::atomic<int> drip_ms_{20};
  std::mutex mutex_;  // guards the members below
  std::string stall_text_;  // armed when not empty
  Pair* stalled_ = nullptr;
  std::vector<Pair*> pairs_;
  std::thread acceptor_;
};

}  // namespace tavrel::testing
