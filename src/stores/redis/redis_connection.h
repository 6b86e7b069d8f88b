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
// Time limits: every operation has one deadline for all of its waits, so a
// reply dripped a byte at a time cannot stretch it: connecting (TCP, TLS
// handshake and the first commands, see OpenRedisDatabase) has `connect`;
// each later operation (one command, or one pipelined batch from
// StartOperation to its last reply) has `call`.
//
// Sizes: each command is sent with the bound of its reply (ReplyBound); a
// reply that announces more is refused at its header (redis_reply_gauge.h).
//
// Failure: any I/O, TLS, time-out or protocol failure after connecting
// throws RedisIoError and leaves the connection broken, its buffers
// released: the byte stream may be out of step with the replies, so every
// later call fails at once with the first reason. An error reply is not a
// failure here; callers judge replies.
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

#include "stores/redis/redis_array_reply.h"
#include "stores/redis/redis_reply_gauge.h"
#include "stores/redis/redis_settings.h"
#include "stores/store_bounds.h"

typedef struct ssl_st SSL;

namespace tavrel_encrypted_index::internal::backing_store {

struct RedisReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyDeleter>;

// The connection failed; what() is the reason alone ("Connection reset by
// peer", "Server closed the connection", ...). tls(): the TLS layer failed
// (an alert from the server, a record that is not TLS), not the socket.
class RedisIoError : public std::runtime_error {
 public:
  explicit RedisIoError(const std::string& what, bool tls = false) : std::runtime_error(what), tls_(tls) {}
  bool tls() const { return tls_; }

 private:
  bool tls_;
};

// How long an operation may take in all; tests shorten them.
struct RedisTimeLimits {
  std::chrono::milliseconds connect{5000};  // TCP, TLS handshake, SELECT and PING together
  std::chrono::milliseconds call{60000};    // every later operation
};

// An error reply's text, or for a redirect (MOVED, ASK) a message saying that
// the server runs in cluster mode, which the stores cannot use.
std::string ClusterRedirectText(std::string_view error);

// The store bounds now (store_bounds.h), as Redis time limits.
RedisTimeLimits CurrentRedisLimits();

struct RedisEndpoint {
  std::string host;
  int port = 0;
  bool tls = false;
  RedisTlsFiles tls_files;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds reply_timeout{60000};  // the `call` limit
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

  // Starts an operation: every wait until the next start ends by `deadline`
  // (by default now + the call limit). The constructor starts the first one
  // with the connect deadline.
  void StartOperation();
  void StartOperation(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit);
  // Queues one command (arguments are binary-safe) whose reply must fit
  // `bound`; nothing is sent yet.
  void Append(const std::vector<std::string_view>& args, const ReplyBound& bound);
  void Append(const std::vector<std::string_view>& args) { Append(args, default_bound_); }
  // Sends as much of what is queued as the socket takes at once, without
  // waiting, so that the server works on the first commands of a long batch
  // while the rest is queued. Does nothing over TLS, whose writes must be
  // retried with the same buffer.
  void SendReady();
  // Forgets commands queued since the last send; for a batch that could not
  // be built whole. When SendReady already sent part of the batch, the
  // connection is given up instead (Abandon): replies to what went out would
  // come unasked.
  void DropUnsent();
  // Sends whatever is queued, then reads the next reply.
  RedisReply ReadReply();
  // Sends whatever is queued, then reads the next reply as an array of
  // strings and nils (redis_array_reply.h): each value goes to `sink` as its
  // bytes arrive, with no reply object per value. Fails as ReadReply does;
  // a reply that breaks the protocol, or a sink that throws, leaves the
  // connection failed.
  ArrayReplyShape ReadArrayReply(ValueSink& sink);
  // StartOperation + Append + ReadReply.
  RedisReply Command(const std::vector<std::string_view>& args, const ReplyBound& bound);
  RedisReply Command(const std::vector<std::string_view>& args) { return Command(args, default_bound_); }
  // The bound of commands sent without one (ReplyBound::Small() at first).
  void set_default_bound(const ReplyBound& bound) { default_bound_ = bound; }
  // Gives the connection up: a reply that parsed but cannot be trusted. Later
  // calls fail with `reason`.
  void Abandon(const std::string& reason) noexcept;

  std::chrono::milliseconds call_limit() const { return call_limit_; }
  // The TLS server asked for a client certificate and none was configured.
  bool client_certificate_requested() const { return client_certificate_requested_; }
  bool broken() const { return !broken_reason_.empty(); }
  // Whether the connection is of no further use: broken, or (between
  // operations) the server has ended its side or the socket reports an
  // error, which breaks it now. One poll() of the socket, no wait.
  bool Stale() noexcept;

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
  [[noreturn]] void Break(const std::string& reason, bool tls = false);
  void ReleaseBuffers() noexcept;
  [[noreturn]] void TimedOut(const char* waiting_for);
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
  std::string out_;           // formatted commands not yet sent whole
  size_t out_sent_ = 0;       // bytes at the front of out_ already sent
  bool partly_sent_ = false;  // SendReady sent commands whose batch may still grow
  size_t unsent_commands_ = 0;
  ReplyGauge gauge_;
  ReplyBound default_bound_ = ReplyBound::Small();
  std::chrono::milliseconds call_limit_;
  std::chrono::steady_clock::time_point deadline_;  // of the running operation
  std::chrono::milliseconds operation_limit_;       // what deadline_ was set from, for messages
  std::string broken_reason_;
  std::vector<char> in_buffer_;
  // Received and gauged bytes that ReadArrayReply left for the next reply.
  size_t unread_begin_ = 0;
  size_t unread_end_ = 0;
  bool client_certificate_requested_ = false;
};

// A reply in a few words for an error message: its type and, for a status,
// error or integer, its (shortened) value; never a string's bytes.
std::string DescribeReply(const redisReply& reply);

// The connection a Redis store works over: connects (settings.host, .port,
// TLS), selects settings.db and sends PING, all within limits.connect.
// Failures beyond the connection's own (std::runtime_error):
//   "SSL configuration failed: Failed to initiate SSL connection to Redis: the
//     server ended the TLS session: " + alert (+ a hint when no client
//     certificate was given)   (a TLS 1.3 server refuses the client's
//     certificate only after the handshake, at the first command)
//   "Failed to select Redis database (db=N): " + reason     (no reply)
//   "Failed to select Redis database: unexpected reply: " + reply text or "null"
//   "Connection verification failed: PING command failed" + ": " + reason
//     (no reply or not PONG; CRITICAL log)
//   "Redis server H:P runs in cluster mode, which this store cannot use ..."
//     (the server says cluster_enabled:1, or refuses SELECT in cluster mode)
std::unique_ptr<RedisConnection> OpenRedisDatabase(const RedisSettings& settings,
                                                   const RedisTimeLimits& limits = {});

}  // namespace tavrel_encrypted_index::internal::backing_store
