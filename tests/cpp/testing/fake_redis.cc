/*
 * Runs a scripted Redis-protocol server on loopback. The constructor opens the listener and starts
 * an acceptor thread, which gives each accepted connection its own Serve thread. Serve parses one
 * command at a time, logs its upper-cased name under the mutex, asks the script for a reply, and
 * hands it to Answer, which delivers it in the chosen way. Every loop polls in short steps and
 * checks stop_, so the destructor can set it, join the acceptor, shut the sockets down and join
 * the connection threads.
 */
#include "testing/fake_redis.h"

#include "testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <optional>

namespace tavrel::testing {

namespace {

// Waits up to `ms` for `fd` to be readable; false on time-out.
bool Readable(int fd, int ms) {
  // A bounded poll lets each caller recheck stop_ every few milliseconds instead of blocking in
  // recv.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// Reads one RESP array of bulk strings from `fd`, buffering in `in`; no
// value when the client went or the server stops.
std::optional<std::vector<std::string>> ReadCommand(int fd, std::string& in, const std::atomic<bool>& stop) {
  // Appends at most one recv's worth to `in`; false on end of stream, error or stop.
  auto fill = [&]() -> bool {
    while (!stop.load()) {
      if (!Readable(fd, 10)) continue;
      char chunk[65536];
      const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) return false;
      in.append(chunk, static_cast<size_t>(n));
      return true;
    }
    return false;
  };
  // Takes the text before the next CRLF and drops both from the buffer, reading more as needed:
  // "*2\r\n$4\r\n..." yields "*2".
  auto line = [&](std::string& out) -> bool {
    size_t end;
    while ((end = in.find("\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    out = in.substr(0, end);
    in.erase(0, end + 2);
    return true;
  };
  std::string header;
  if (!line(header) || header.empty() || header[0] != '*') return std::nullopt;
  // A header "*2" means two arguments follow, each as a "$n" line then n bytes and a CRLF.
  const long count = std::stol(header.substr(1));
  std::vector<std::string> args;
  for (long i = 0; i < count; ++i) {
    std::string size;
    if (!line(size) || size.empty() || size[0] != '$') return std::nullopt;
    const size_t n = std::stoul(size.substr(1));
    // "$4" needs 6 buffered bytes: the 4 of the argument and its CRLF.
    while (in.size() < n + 2) {
      if (!fill()) return std::nullopt;
    }
    args.push_back(in.substr(0, n));
    in.erase(0, n + 2);
  }
  // Only the name is upper-cased, so "select" matches "SELECT"; the other arguments stay as sent.
  if (!args.empty()) std::transform(args[0].begin(), args[0].end(), args[0].begin(), ::toupper);
  return args;
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE; the loop resends
    // what a partial send left.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FakeRedisServer::FakeRedisServer(FakeScript script) : script_(std::move(script)) {
  listener_ = ListenOnLoopback(&port_);
  acceptor_ = std::thread([this] { Accept(); });
}

FakeRedisServer::~FakeRedisServer() {
  stop_ = true;
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Shutting a socket down makes a pending recv or send in its Serve thread return, so the
    // thread ends and can be joined.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  // Descriptors are closed only after every thread is joined, so none is closed while in use.
  for (int fd : connections_) ::close(fd);
  ::close(listener_);
}

std::string FakeRedisServer::Location() const { return "host:127.0.0.1,port:" + std::to_string(port_) + ",db:0"; }

std::vector<std::string> FakeRedisServer::Commands() {
  std::lock_guard<std::mutex> guard(mutex_);
  return commands_;
}

void FakeRedisServer::Accept() {
  while (!stop_.load()) {
    if (!Readable(listener_, 10)) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> guard(mutex_);
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeRedisServer::Serve(int fd) {
  std::string in;
  for (;;) {
    const auto command = ReadCommand(fd, in, stop_);
    if (!command || command->empty()) return;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      commands_.push_back((*command)[0]);
    }
    FakeReply reply = script_(*command);
    // An empty kWhole reply falls back to defaults: +OK for SELECT, +PONG for PING, an error for
    // anything else.
    if (reply.bytes.empty() && reply.how == FakeReply::How::kWhole) {
      const std::string& name = (*command)[0];
      reply.bytes = name == "SELECT" ? "+OK\r\n" : name == "PING" ? "+PONG\r\n" : "-ERR unknown command\r\n";
    }
    if (!Answer(fd, reply)) return;
  }
}

// Returns false when the connection should end, which makes Serve return.
bool FakeRedisServer::Answer(int fd, const FakeReply& reply) {
  switch (reply.how) {
    case FakeReply::How::kWhole:
      return SendAll(fd, reply.bytes.data(), reply.bytes.size());
    case FakeReply::How::kDrip:
      for (char c : reply.bytes) {
        // Each byte is followed by a sleep of `interval`; stop abandons the reply midway.
        if (stop_.load() || !SendAll(fd, &c, 1)) return false;
        std::this_thread::sleep_for(reply.interval);
      }
      return true;
    case FakeReply::How::kStall: {
      char chunk[4096];
      // Reads and discards what the client sends until it closes or the server stops.
      while (!stop_.load()) {  // until the client closes
        if (Readable(fd, 10) && ::recv(fd, chunk, sizeof(chunk), 0) <= 0) return false;
      }
      return false;
    }
    case FakeReply::How::kCut:
      ::shutdown(fd, SHUT_RDWR);
      return false;
    case FakeReply::How::kFlood: {
      if (!SendAll(fd, reply.bytes.data(), reply.bytes.size())) return false;
      // After the reply bytes, sends 64 KiB chunks of filler without blocking; EAGAIN just means
      // the client's buffer is full.
      const std::string filler(1 << 16, 'x');
      while (!stop_.load()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 200) <= 0) continue;  // the client stopped reading: keep waiting for it to close
        const ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) return false;
        // Only filler bytes are counted, not the reply bytes sent before them.
        if (n > 0) flooded_ += static_cast<uint64_t>(n);
      }
      return false;
    }
  }
  return false;
}

}  // namespace tavrel::testing
