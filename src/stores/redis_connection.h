// One blocking connection to a Redis server, over plain TCP or TLS.
//
// Commands are formatted and replies parsed by hiredis (so replies are
// ordinary redisReply objects); the socket, the TLS session and every wait
// are this class's own, which keeps one code path wherever hiredis comes
// without its TLS library.
//
// TLS always verifies the server: its chain against ca_cert / ca_path when
// given, else the system's trust store, and the host (name or IP address)
// against the certificate. cert / key present a client certificate.
//
// Time limits: connecting (TCP and TLS handshake) has one deadline; after
// that each wait for the socket is bounded by the reply time-out, so a
// server that stops answering fails the call instead of hanging it.
//
// Failure: any I/O, TLS or protocol failure after connecting throws
// RedisIoError and leaves the connection broken: the byte stream may be out
// of step with the replies, so every later call fails at once with the first
// reason. An error reply is not a failure here; callers judge replies.
//
// Thread safety: none; one thread at a time. Never raises SIGPIPE.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "stores/redis_settings.h"

typedef struct ssl_st SSL;

namespace tavrel_encrypted_index::internal::backing_store {

struct RedisReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyDeleter>;

// The connection failed; what() is the reason alone ("Connection reset by
// peer", "Server closed the connection", ...).
class RedisIoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RedisEndpoint {
  std::string host;
  int port = 0;
  bool tls = false;
  RedisTlsFiles tls_files;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds reply_timeout{60000};
};

class RedisConnection {
 public:
  // Connects and, with TLS, completes the handshake within connect_timeout.
  // Failures (std::runtime_error):
  //   "Failed to connect to Redis: " + reason (resolution, refusal, time-out);
  //   "SSL configuration failed: Failed to create Redis SSL context: " + reason
  //     (unreadable CA, certificate or key files);
  //   "SSL configuration failed: Failed to initiate SSL connection to Redis: " + reason
  //     (handshake refused, certificate not trusted, host name mismatch, time-out).
  explicit RedisConnection(const RedisEndpoint& endpoint);
  ~RedisConnection() = default;
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Queues one command (arguments are binary-safe); nothing is sent yet.
  void Append(const std::vector<std::string_view>& args);
  // Forgets commands queued since the last send; for a batch that could not
  // be built whole.
  void DropUnsent();
  // Sends whatever is queued, then reads the next reply.
  RedisReply ReadReply();
  // Append + ReadReply.
  RedisReply Command(const std::vector<std::string_view>& args);

  void set_reply_timeout(std::chrono::milliseconds timeout) { reply_timeout_ = timeout; }
  bool broken() const { return !broken_reason_.empty(); }

 private:
  enum class Want { kRead, kWrite };

  void Connect(const RedisEndpoint& endpoint);
  void StartTls(const RedisEndpoint& endpoint, std::chrono::steady_clock::time_point deadline);
  void Flush();
  // Moves bytes; 0 means "would block" with *want telling on what.
  size_t WriteSome(const char* data, size_t size, Want* want);
  size_t ReadSome(char* data, size_t size, Want* want);
  // Waits until the socket is ready for `want`; false on time-out.
  bool WaitFor(Want want, std::chrono::milliseconds timeout);
  [[noreturn]] void Break(const std::string& reason);
  void CheckUsable() const;

  struct Socket {
    int fd = -1;
    ~Socket();
  };
  struct SslDeleter {
    void operator()(SSL* ssl) const;
  };
  struct ReaderDeleter {
    void operator()(redisReader* reader) const { redisReaderFree(reader); }
  };

  Socket socket_;
  std::unique_ptr<SSL, SslDeleter> ssl_;  // null on plain TCP
  std::unique_ptr<redisReader, ReaderDeleter> reader_;
  std::string out_;           // formatted commands not yet sent
  size_t unsent_commands_ = 0;
  std::chrono::milliseconds reply_timeout_;
  std::string broken_reason_;
  std::vector<char> in_buffer_;
};

// The connection a Redis store works over: connects (settings.host, .port,
// TLS), selects settings.db and sends PING. Failures beyond the
// connection's own (std::runtime_error):
//   "Failed to select Redis database (db=N): " + reason     (no reply)
//   "Failed to select Redis database: unexpected reply: " + reply text or "null"
//   "Connection verification failed: PING command failed"   (no reply; CRITICAL log)
// Replies during these steps are bounded by the connect time-out too.
std::unique_ptr<RedisConnection> OpenRedisDatabase(const RedisSettings& settings);

}  // namespace tavrel_encrypted_index::internal::backing_store
