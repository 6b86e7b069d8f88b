/*
 * Relays each accepted client to its own new connection to the upstream port, with one Pump thread
 * per Pair buffering both directions. Pump reads mode_ each round to decide how client-bound bytes
 * flow, and sends server-bound bytes only up to hold_at while a pair is held. mutex_ guards the
 * stall state that StallWritesContaining, WritesStalled and ReleaseWrites share with the pumps.
 * The destructor sets stop_, joins the acceptor and then each pump, and only then closes and frees
 * each Pair.
 */
#include "testing/fault_proxy.h"

#include "testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tavrel::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Returns -1, with the socket closed, when the upstream refuses.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Owned through pairs_; freed by the destructor after its thread is joined.
struct FaultProxy::Pair {
  int client = -1;
  int server = -1;
  bool held = false;   // client-to-server bytes from hold_at on wait for ReleaseWrites
  size_t hold_at = 0;  // in to_server
  std::string to_server, to_client;
  std::thread thread;
};

FaultProxy::FaultProxy(int upstream_port) : upstream_port_(upstream_port) {
  listener_ = ListenOnLoopback(&port_);
  acceptor_ = std::thread([this] { Accept(); });
}

// The acceptor is joined first so pairs_ no longer grows while it is walked.
FaultProxy::~FaultProxy() {
  stop_ = true;
  acceptor_.join();
  for (Pair* pair : pairs_) {
    pair->thread.join();
    ::close(pair->client);
    ::close(pair->server);
    delete pair;
  }
  ::close(listener_);
}

std::string FaultProxy::Location(int db) const {
  return "host:127.0.0.1,port:" + std::to_string(port_) + ",db:" + std::to_string(db);
}

// The interval is stored before the mode, so a pump that sees kDrip also reads the new interval.
void FaultProxy::set_mode(Mode mode, std::chrono::milliseconds drip_interval) {
  drip_ms_ = static_cast<int>(drip_interval.count());
  mode_ = mode;
}

void FaultProxy::StallWritesContaining(const std::string& text) {
  std::lock_guard<std::mutex> guard(mutex_);
  stall_text_ = text;
}

bool FaultProxy::WritesStalled() {
  std::lock_guard<std::mutex> guard(mutex_);
  return stalled_ != nullptr && stalled_->held;
}

// stalled_ is kept, so at most one connection is held over the proxy's life.
void FaultProxy::ReleaseWrites() {
  std::lock_guard<std::mutex> guard(mutex_);
  stall_text_.clear();
  if (stalled_ != nullptr) stalled_->held = false;
}

void FaultProxy::Accept() {
  while (!stop_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // A client whose upstream connect fails is closed at once.
    const int server = ConnectLoopback(upstream_port_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    auto* pair = new Pair;
    pair->client = client;
    pair->server = server;
    std::lock_guard<std::mutex> guard(mutex_);
    pairs_.push_back(pair);
    pair->thread = std::thread([this, pair] { Pump(pair); });
  }
}

void FaultProxy::Pump(Pair* pair) {
  Clock::time_point next_drip = Clock::now();
  char chunk[65536];
  while (!stop_.load()) {
    const Mode mode = mode_.load();
    // Cut shuts both sides and ends the thread; the descriptors are closed by the destructor.
    if (mode == Mode::kCut) {
      ::shutdown(pair->client, SHUT_RDWR);
      ::shutdown(pair->server, SHUT_RDWR);
      return;
    }
    size_t can_send_server;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // While held only the bytes before the text may go: with "GET a\r\nSET b" and text "SET",
      // hold_at is 7, so 7 bytes are sendable.
      can_send_server = pair->held ? pair->hold_at : pair->to_server.size();
    }
    // Client-bound bytes wait in stall mode, and in drip mode until next_drip.
    const bool can_send_client = !pair->to_client.empty() && mode != Mode::kStall &&
                                 (mode != Mode::kDrip || Clock::now() >= next_drip);
    pollfd p[2] = {{pair->client, POLLIN, 0}, {pair->server, POLLIN, 0}};
    if (can_send_client) p[0].events |= POLLOUT;
    if (can_send_server > 0) p[1].events |= POLLOUT;
    // The 10 ms poll lets the loop pick up stop_, mode changes and a release.
    if (::poll(p, 2, 10) < 0) return;
    if (p[0].revents & POLLIN) {
      const ssize_t n = ::recv(pair->client, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      std::lock_guard<std::mutex> guard(mutex_);
      const size_t before = pair->to_server.size();
      pair->to_server.append(chunk, static_cast<size_t>(n));
      if (!stall_text_.empty() && stalled_ == nullptr) {
        // Searching from stall_text_.size() before the old end finds a text split across two
        // reads: before 10, text length 3 gives from 7.
        const size_t from = before >= stall_text_.size() ? before - stall_text_.size() : 0;
        const size_t at = pair->to_server.find(stall_text_, from);
        if (at != std::string::npos) {
          stalled_ = pair;
          pair->held = true;
          pair->hold_at = at;
        }
      }
    }
    if (p[1].revents & POLLIN) {
      const ssize_t n = ::recv(pair->server, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      pair->to_client.append(chunk, static_cast<size_t>(n));
    }
    if ((p[1].revents & POLLOUT) && can_send_server > 0) {
      const ssize_t n = ::send(pair->server, pair->to_server.data(), can_send_server, MSG_NOSIGNAL);
      if (n < 0) break;
      std::lock_guard<std::mutex> guard(mutex_);
      pair->to_server.erase(0, static_cast<size_t>(n));
      // Shifting hold_at by the bytes sent keeps it pointing at the held text.
      if (pair->held) pair->hold_at -= static_cast<size_t>(n);
    }
    if ((p[0].revents & POLLOUT) && can_send_client) {
      // Drip sends a single byte, then next_drip moves one interval ahead.
      const size_t size = mode == Mode::kDrip ? 1 : pair->to_client.size();
      const ssize_t n = ::send(pair->client, pair->to_client.data(), size, MSG_NOSIGNAL);
      if (n < 0) break;
      pair->to_client.erase(0, static_cast<size_t>(n));
      next_drip = Clock::now() + std::chrono::milliseconds(drip_ms_.load());
    }
    // An error or hang-up ends the pump unless data is still readable, in which case the next recv
    // drains it first.
    if ((p[0].revents | p[1].revents) & (POLLERR | POLLHUP)) {
      if (!(p[0].revents & POLLIN) && !(p[1].revents & POLLIN)) break;
    }
  }
  ::shutdown(pair->client, SHUT_RDWR);
  ::shutdown(pair->server, SHUT_RDWR);
}

}  // namespace tavrel::testing
