/*
 * Opens a TCP connection to a Redis server, optionally in verifying TLS, and runs commands over a
 * non-blocking socket with one deadline per operation. Append frames a command into out_ and tells
 * the ReplyGauge what reply to expect, and Flush or SendReady put the bytes on the wire. ReadReply
 * parses through the hiredis reader, while ReadArrayReply streams into an ArrayReplyParser; both
 * pass each read through the gauge first, and bytes past one reply stay in in_buffer_ for the
 * next. Break keeps the first fault's reason, frees the buffers and throws, after which
 * CheckUsable refuses further commands and reads.
 */
#include "stores/redis/redis_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/logger.h"

namespace tavrel_encrypted_index::internal::backing_store {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Each read asks for at most this many bytes; in_buffer_ is allocated at this size once, in the
// constructor.
constexpr size_t kReadChunk = 64 * 1024;
// Sent bytes kept at the front of the send buffer before they are dropped.
constexpr size_t kCompactAfter = 1 << 20;

std::string ErrnoText(int err) { return std::strerror(err); }

// The most recent OpenSSL error, or `fallback` when the queue is empty.
std::string OpenSslText(const std::string& fallback) {
  // The whole error queue is drained, so it is empty afterwards, and only the last code is
  // reported.
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return fallback;
  char text[256];
  ERR_error_string_n(last, text, sizeof(text));
  return text;
}

// Clamped at zero, so a passed deadline makes poll return at once instead of being given a
// negative timeout, which would wait forever.
milliseconds Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? milliseconds(0) : left;
}

// OpenSSL writes to the socket with write(2), which raises SIGPIPE when the
// server has gone; that signal would end the host program. Blocks it on this
// thread for the scope and swallows one raised meanwhile.
class SigpipeBlock {
 public:
  // A SIGPIPE already pending before the scope is noted, so the destructor leaves it to the old
  // mask rather than swallowing it.
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec none{0, 0};
        // A zero timeout takes the pending signal off the queue without waiting, so restoring the
        // mask below does not deliver it.
        sigtimedwait(&pipe_, nullptr, &none);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// The buffer fits an in6_addr, large enough for either family; the answer picks between IP-address
// and host-name checking of the certificate.
bool IsIpAddress(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// A TLS context that verifies the server, as the file comment says.
std::unique_ptr<SSL_CTX, SslCtxDeleter> MakeTlsContext(const RedisTlsFiles& files) {
  auto fail = [](const std::string& what) -> void {
    throw std::runtime_error("Failed to create Redis SSL context: " + what);
  };
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) fail(OpenSslText("no TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Given CA files or directories replace the system's trusted store; without them the defaults
  // are loaded.
  if (files.ca_cert || files.ca_path) {
    const char* file = files.ca_cert ? files.ca_cert->c_str() : nullptr;
    const char* dir = files.ca_path ? files.ca_path->c_str() : nullptr;
    if (SSL_CTX_load_verify_locations(ctx.get(), file, dir) != 1) {
      fail("cannot load the CA certificates: " + OpenSslText("unreadable"));
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    fail("cannot load the system's trusted certificates: " + OpenSslText("unreadable"));
  }
  // A certificate without its key, or a key without its certificate, is refused before either file
  // is read.
  if (files.cert.has_value() != files.key.has_value()) {
    fail("a client certificate (cert) and its private key (key) must be given together");
  }
  if (files.cert) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), files.cert->c_str()) != 1) {
      fail("cannot load the client certificate: " + OpenSslText("unreadable"));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), files.key->c_str(), SSL_FILETYPE_PEM) != 1) {
      fail("cannot load the client private key: " + OpenSslText("unreadable"));
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
      fail("the client private key does not match the certificate");
    }
  }
  return ctx;
}

// Called when the server asks for a client certificate and none is set: notes
// the request (app data: a bool) and goes on without one.
int NoteCertificateRequest(SSL* ssl, X509** /*cert*/, EVP_PKEY** /*key*/) {
  *static_cast<bool*>(SSL_get_app_data(ssl)) = true;
  return 0;
}

}  // namespace

RedisConnection::Socket::~Socket() {
  if (fd >= 0) ::close(fd);
}

// Sends nothing: the server sees the socket close.
void RedisConnection::SslDeleter::operator()(SSL* ssl) const { SSL_free(ssl); }

// The first operation's deadline is the connect deadline and its limit the connect timeout, so a
// slow SELECT or PING in OpenRedisDatabase reports that limit; the hiredis reader is made before
// connecting.
RedisConnection::RedisConnection(const RedisEndpoint& endpoint)
    : reader_(redisReaderCreate()),
      call_limit_(endpoint.reply_timeout),
      deadline_(Clock::now() + endpoint.connect_timeout),
      operation_limit_(endpoint.connect_timeout),
      in_buffer_(kReadChunk) {
  if (!reader_) throw std::bad_alloc();
  Connect(endpoint);
}

void RedisConnection::Connect(const RedisEndpoint& endpoint) {
  // Copied once, so every address tried and the TLS handshake share one deadline: a slow first
  // address leaves less time for the rest.
  const Clock::time_point deadline = deadline_;
  auto fail = [](const std::string& reason) -> void {
    throw std::runtime_error("Failed to connect to Redis: " + reason);
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port);
  const int resolved = getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found);
  if (resolved != 0) fail(resolved == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(resolved));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);

  std::string last_error = "no address";
  for (addrinfo* a = addresses.get(); a != nullptr && socket_.fd < 0; a = a->ai_next) {
    // Non-blocking, so connect can be bounded by poll below; the socket stays non-blocking for all
    // later reads and writes.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = ErrnoText(errno);
      continue;
    }
    int err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ready = 0;
      do {
        ready = ::poll(&p, 1, static_cast<int>(Remaining(deadline).count()));
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof(err);
        if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err != 0) {
      last_error = ErrnoText(err);
      ::close(fd);
      continue;
    }
    socket_.fd = fd;
  }
  if (socket_.fd < 0) fail(last_error);
  // TCP_NODELAY sends each small command without waiting to coalesce it; keep-alive lets a
  // silently dead peer show up as a socket error.
  const int on = 1;
  ::setsockopt(socket_.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  ::setsockopt(socket_.fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));

  // Every TLS failure is wrapped in the same prefix that OpenRedisDatabase uses for refusals met
  // after the handshake.
  if (endpoint.tls) {
    try {
      StartTls(endpoint, deadline);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("SSL configuration failed: ") + e.what());
    }
  }
}

void RedisConnection::StartTls(const RedisEndpoint& endpoint, Clock::time_point deadline) {
  auto ctx = MakeTlsContext(endpoint.tls_files);
  auto fail = [](const std::string& reason) -> void {
    throw std::runtime_error("Failed to initiate SSL connection to Redis: " + reason);
  };
  ssl_.reset(SSL_new(ctx.get()));  // holds its own reference to the context
  if (!ssl_) fail(OpenSslText("no TLS session"));
  const std::string& host = endpoint.host;
  // An IP literal is matched against the certificate's IP addresses and sends no SNI; a name is
  // sent as SNI and matched against the certificate's names.
  if (IsIpAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str()) != 1) fail("bad IP address " + host);
  } else {
    if (SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) != 1 || SSL_set1_host(ssl_.get(), host.c_str()) != 1) {
      fail("bad host name " + host);
    }
  }
  if (SSL_set_fd(ssl_.get(), socket_.fd) != 1) fail(OpenSslText("cannot attach the socket"));
  if (!endpoint.tls_files.cert) {
    // A TLS 1.3 server judges the certificate only after the handshake, and
    // its refusal may reach this side as a reset: note that it asked.
    SSL_set_app_data(ssl_.get(), &client_certificate_requested_);
    SSL_CTX_set_client_cert_cb(ctx.get(), &NoteCertificateRequest);
  }

  SigpipeBlock no_sigpipe;
  // The non-blocking handshake returns WANT_READ or WANT_WRITE until the socket is ready; each
  // pass waits for that direction and retries until done or the deadline.
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int result = SSL_connect(ssl_.get());
    if (result == 1) return;
    const int code = SSL_get_error(ssl_.get(), result);
    Want want;
    if (code == SSL_ERROR_WANT_READ) {
      want = Want::kRead;
    } else if (code == SSL_ERROR_WANT_WRITE) {
      want = Want::kWrite;
    } else {
      // A failed certificate check is reported first, as its own reason, ahead of the generic
      // handshake error it causes.
      const long verify = SSL_get_verify_result(ssl_.get());
      if (verify != X509_V_OK) fail(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify));
      // SYSCALL with an empty OpenSSL queue is a socket-level failure: errno if set, otherwise the
      // peer closed mid-handshake.
      if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        fail(errno != 0 ? ErrnoText(errno) : "Server closed the connection");
      }
      const unsigned long error = ERR_peek_last_error();
      // These record-layer errors are what parsing a plain-text answer as TLS produces, hence the
      // hint that TLS may be off at that port.
      const bool not_tls = ERR_GET_LIB(error) == ERR_LIB_SSL &&
                           (ERR_GET_REASON(error) == SSL_R_WRONG_VERSION_NUMBER ||
                            ERR_GET_REASON(error) == SSL_R_PACKET_LENGTH_TOO_LONG ||
                            ERR_GET_REASON(error) == SSL_R_RECORD_LENGTH_MISMATCH);
      const std::string text = OpenSslText("handshake failed");
      fail(not_tls ? text + " (the server did not answer in TLS: is TLS on at this port?)" : text);
    }
    if (!WaitFor(want, Remaining(deadline))) fail("timed out (no TLS answer: is TLS on at this port?)");
  }
}

void RedisConnection::CheckUsable() const {
  if (broken()) throw RedisIoError("the connection failed earlier: " + broken_reason_);
}

// Never returns: the first reason stays for CheckUsable's later messages, the buffers are freed
// and RedisIoError is thrown, with `tls` marking a TLS-level failure.
void RedisConnection::Break(const std::string& reason, bool tls) {
  if (broken_reason_.empty()) broken_reason_ = reason;
  ReleaseBuffers();
  throw RedisIoError(reason, tls);
}

// Like Break but without throwing; if copying the reason throws, a short fixed reason is used
// instead.
void RedisConnection::Abandon(const std::string& reason) noexcept {
  try {
    if (broken_reason_.empty()) broken_reason_ = reason;
  } catch (...) {
    if (broken_reason_.empty()) broken_reason_ = "abandoned";
  }
  ReleaseBuffers();
}

// True when the connection is already broken or the server's side has closed; a broken one needs
// no poll.
bool RedisConnection::Stale() noexcept {
  if (broken()) return true;
  // Between operations nothing is owed either way: a socket that shows the
  // server's end of the stream (a restart, an idle time-out) or an error is
  // given up before a command is spent on it.
  if (!out_.empty() || unread_begin_ != unread_end_ || socket_.fd < 0) return false;
  pollfd p{socket_.fd, POLLRDHUP, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
    Abandon("Server closed the connection");
    return true;
  }
  return false;
}

// A broken connection is never read again: what it buffered goes now, not
// when the store that holds it is destroyed.
void RedisConnection::ReleaseBuffers() noexcept {
  // Swapping with empty objects frees the capacity, which clear() would keep; dropping the reader
  // and resetting the gauge discards any partial reply state.
  reader_.reset();
  std::string().swap(out_);
  out_sent_ = 0;
  partly_sent_ = false;
  std::vector<char>().swap(in_buffer_);
  unread_begin_ = unread_end_ = 0;
  unsent_commands_ = 0;
  gauge_.Reset();
}

void RedisConnection::TimedOut(const char* waiting_for) {
  // The message names operation_limit_, the limit the current deadline was made from, not the time
  // actually waited.
  Break("Timed out after " + std::to_string(operation_limit_.count()) + " ms " + waiting_for);
}

void RedisConnection::StartOperation() { StartOperation(Clock::now() + call_limit_, call_limit_); }

void RedisConnection::StartOperation(Clock::time_point deadline, milliseconds limit) {
  deadline_ = deadline;
  operation_limit_ = limit;
}

namespace {

// "<type><n>\r\n", the header of a command or of one of its arguments.
void AppendHeader(std::string& out, char type, size_t n) {
  // to_chars stops two bytes short of the end to leave room for CR LF; 24 bytes hold the type byte
  // plus any size_t's 20 digits. E.g. '$' and 5 give "$5\r\n".
  char text[24];
  text[0] = type;
  const auto end = std::to_chars(text + 1, text + sizeof(text) - 2, n).ptr;
  end[0] = '\r';
  end[1] = '\n';
  out.append(text, static_cast<size_t>(end + 2 - text));
}

}  // namespace

// Only buffers, since nothing is sent until Flush or SendReady. The gauge learns each command's
// bound in order, and unsent_commands_ counts what DropUnsent must take back.
void RedisConnection::Append(const std::vector<std::string_view>& args, const ReplyBound& bound) {
  CheckUsable();
  // The command as the protocol frames it, written straight into the send
  // buffer: an array header, then each argument as a length and its bytes.
  AppendHeader(out_, '*', args.size());
  for (const std::string_view arg : args) {
    AppendHeader(out_, '$', arg.size());
    out_.append(arg.data(), arg.size());
    out_.append("\r\n", 2);
  }
  gauge_.Expect(bound);
  ++unsent_commands_;
}

void RedisConnection::SendReady() {
  CheckUsable();
  // Over TLS nothing is sent here; the bytes wait for Flush.
  if (ssl_) return;
  while (out_sent_ < out_.size()) {
    Want want = Want::kWrite;
    const size_t n = WriteSome(out_.data() + out_sent_, out_.size() - out_sent_, &want);
    if (n == 0) break;
    out_sent_ += n;
    // Once any byte of the buffer is out, the server holds part of the batch and DropUnsent can no
    // longer take it back.
    partly_sent_ = true;
  }
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
  } else if (out_sent_ >= kCompactAfter) {
    out_.erase(0, out_sent_);
    out_sent_ = 0;
  }
}

void RedisConnection::DropUnsent() {
  // Bytes already on the wire leave an unfinished batch that cannot be recalled, so the connection
  // is abandoned rather than reused.
  if (partly_sent_) {
    Abandon("a batch could not be queued whole after part of it was sent");
    return;
  }
  out_.clear();
  out_sent_ = 0;
  // Unsent commands will get no replies, so their expectations are removed from the gauge.
  gauge_.Forget(unsent_commands_);
  unsent_commands_ = 0;
}

RedisReply RedisConnection::Command(const std::vector<std::string_view>& args, const ReplyBound& bound) {
  StartOperation();
  Append(args, bound);
  return ReadReply();
}

RedisReply RedisConnection::ReadReply() {
  CheckUsable();
  Flush();
  // Bytes left over after a streamed array reply are handed to the reader first; they already
  // passed the gauge when they were read.
  if (unread_begin_ < unread_end_) {
    if (redisReaderFeed(reader_.get(), in_buffer_.data() + unread_begin_, unread_end_ - unread_begin_) != REDIS_OK) {
      Break("Out of memory reading a reply");
    }
    unread_begin_ = unread_end_ = 0;
  }
  for (;;) {
    void* reply = nullptr;
    if (redisReaderGetReply(reader_.get(), &reply) != REDIS_OK) {
      Break(std::string("Protocol error: ") + reader_->errstr);
    }
    if (reply != nullptr) return RedisReply(static_cast<redisReply*>(reply));
    Want want = Want::kRead;
    const size_t got = ReadSome(in_buffer_.data(), in_buffer_.size(), &want);
    if (got > 0) {
      // The gauge checks each read before the reader is fed, and a refusal breaks the connection.
      const std::string refused = gauge_.Check(in_buffer_.data(), got);
      if (!refused.empty()) Break(refused);
      if (redisReaderFeed(reader_.get(), in_buffer_.data(), got) != REDIS_OK) Break("Out of memory reading a reply");
      continue;
    }
    // Nothing to read: a passed deadline times out at once, otherwise the wait is bounded by what
    // is left of it.
    if (Clock::now() >= deadline_ || !WaitFor(want, Remaining(deadline_))) TimedOut("waiting for a reply");
  }
}

ArrayReplyShape RedisConnection::ReadArrayReply(ValueSink& sink) {
  CheckUsable();
  Flush();
  // Bytes still unparsed in the hiredis reader would be skipped by the streaming parser, putting
  // the stream out of step.
  if (reader_->pos < reader_->len) Break("Protocol error: a reply arrived before its command was read");
  ArrayReplyParser parser(&sink);
  for (;;) {
    if (unread_begin_ < unread_end_) {
      try {
        // A sink callback that throws leaves the reply half read, so the connection is abandoned
        // before the exception goes on.
        unread_begin_ += parser.Feed(in_buffer_.data() + unread_begin_, unread_end_ - unread_begin_);
      } catch (...) {
        Abandon("a reply could not be taken whole");
        throw;
      }
      if (parser.failed()) Break(parser.reason());
      // Bytes past the reply's end stay between unread_begin_ and unread_end_ for the next read.
      if (parser.done()) return parser.shape();
    }
    unread_begin_ = unread_end_ = 0;
    Want want = Want::kRead;
    const size_t got = ReadSome(in_buffer_.data(), in_buffer_.size(), &want);
    if (got > 0) {
      const std::string refused = gauge_.Check(in_buffer_.data(), got);
      if (!refused.empty()) Break(refused);
      unread_end_ = got;
      continue;
    }
    if (Clock::now() >= deadline_ || !WaitFor(want, Remaining(deadline_))) TimedOut("waiting for a reply");
  }
}

// Waits, within the deadline, until the whole buffer is sent; with nothing left unsent,
// partly_sent_ and the unsent count go back to zero.
void RedisConnection::Flush() {
  while (out_sent_ < out_.size()) {
    Want want = Want::kWrite;
    const size_t n = WriteSome(out_.data() + out_sent_, out_.size() - out_sent_, &want);
    if (n > 0) {
      out_sent_ += n;
    } else if (Clock::now() >= deadline_ || !WaitFor(want, Remaining(deadline_))) {
      TimedOut("sending a command");
    }
  }
  out_.clear();
  out_sent_ = 0;
  partly_sent_ = false;
  unsent_commands_ = 0;
}

size_t RedisConnection::WriteSome(const char* data, size_t size, Want* want) {
  if (!ssl_) {
    for (;;) {
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE on the plain socket; returning 0
      // with `want` set means try again once the socket is ready.
      const ssize_t n = ::send(socket_.fd, data, size, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        *want = Want::kWrite;
        return 0;
      }
      Break(ErrnoText(errno));
    }
  }
  SigpipeBlock no_sigpipe;
  ERR_clear_error();
  errno = 0;
  size_t written = 0;
  const int result = SSL_write_ex(ssl_.get(), data, size, &written);
  if (result == 1) return written;
  const int code = SSL_get_error(ssl_.get(), result);
  if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
    *want = code == SSL_ERROR_WANT_READ ? Want::kRead : Want::kWrite;
    return 0;
  }
  if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) Break(errno != 0 ? ErrnoText(errno) : "Server closed the connection");
  // Errors from the TLS layer itself are marked tls=true, which OpenRedisDatabase reads to tell a
  // closed TLS session apart.
  Break(OpenSslText("TLS write failed"), true);
}

size_t RedisConnection::ReadSome(char* data, size_t size, Want* want) {
  if (!ssl_) {
    for (;;) {
      const ssize_t n = ::recv(socket_.fd, data, size, 0);
      // A zero return from recv is the server's end of stream, not an empty read.
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) Break("Server closed the connection");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        *want = Want::kRead;
        return 0;
      }
      Break(ErrnoText(errno));
    }
  }
  SigpipeBlock no_sigpipe;  // reading may answer the server, e.g. a key update
  ERR_clear_error();
  errno = 0;
  size_t got = 0;
  const int result = SSL_read_ex(ssl_.get(), data, size, &got);
  if (result == 1) return got;
  const int code = SSL_get_error(ssl_.get(), result);
  if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
    *want = code == SSL_ERROR_WANT_READ ? Want::kRead : Want::kWrite;
    return 0;
  }
  if (code == SSL_ERROR_ZERO_RETURN) Break("Server closed the connection");
  if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) Break(errno != 0 ? ErrnoText(errno) : "Server closed the connection");
  Break(OpenSslText("TLS read failed"), true);
}

// Polls for one direction with its own deadline, retrying on EINTR with the time left; false means
// the timeout ran out.
bool RedisConnection::WaitFor(Want want, milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  pollfd p{socket_.fd, static_cast<short>(want == Want::kRead ? POLLIN : POLLOUT), 0};
  for (;;) {
    const int ready = ::poll(&p, 1, static_cast<int>(Remaining(deadline).count()));
    if (ready > 0) return true;  // errors and hang-ups show in the next read or write
    if (ready == 0) return false;
    if (errno != EINTR) Break(ErrnoText(errno));
  }
}

std::string DescribeReply(const redisReply& reply) {
  const bool has_text = reply.type == REDIS_REPLY_STATUS || reply.type == REDIS_REPLY_ERROR;
  // Only status and error replies pass their text; a string is described by its length alone and
  // an array by its element count.
  const uint64_t count = reply.type == REDIS_REPLY_ARRAY ? reply.elements : reply.len;
  return DescribeReplyParts(reply.type, has_text ? std::string_view(reply.str, reply.len) : std::string_view(),
                            reply.integer, count);
}

namespace {

constexpr const char* kClusterMode =
    " runs in cluster mode, which this store cannot use (an index's hashes and its writer lock live in one "
    "database); give the location of a standalone server";

std::string ServerName(const RedisSettings& settings) {
  return "Redis server " + settings.host + ":" + std::to_string(settings.port);
}

// A cluster node accepts a connection, SELECT 0 and PING, then redirects
// (MOVED) or refuses (CROSSSLOT) most of what a store sends: it is told
// here, before anything is written.
void RefuseClusterMode(RedisConnection& connection, const RedisSettings& settings) {
  RedisReply reply;
  try {
    reply = connection.Command({"INFO", "cluster"}, ReplyBound::String(uint64_t{1} << 16));
  } catch (const RedisIoError& e) {
    throw std::runtime_error(std::string("Connection verification failed: INFO command failed: ") + e.what());
  }
  // A server without the section (or with INFO renamed away) is no cluster node.
  if (reply->type != REDIS_REPLY_STRING) return;
  const std::string_view text(reply->str, reply->len);
  // A plain substring search of the INFO text: "cluster_enabled:1" marks a node in cluster mode.
  if (text.find("cluster_enabled:1") != std::string_view::npos) {
    throw std::runtime_error(ServerName(settings) + kClusterMode);
  }
}

}  // namespace

std::string ClusterRedirectText(std::string_view error) {
  // rfind at position 0 tests for a prefix; errors other than MOVED or ASK pass through unchanged,
  // and redirects are cut to 80 bytes.
  if (error.rfind("MOVED ", 0) != 0 && error.rfind("ASK ", 0) != 0) return std::string(error);
  return "the server redirected the command (" + std::string(error.substr(0, 80)) + "): it" + kClusterMode;
}

RedisTimeLimits CurrentRedisLimits() {
  const StoreBounds bounds = CurrentStoreBounds();
  return RedisTimeLimits{bounds.connect, bounds.call};
}

// If any step throws, the unique_ptr destroys the connection, closing its socket, before the
// exception leaves.
std::unique_ptr<RedisConnection> OpenRedisDatabase(const RedisSettings& settings, const RedisTimeLimits& limits) {
  RedisEndpoint endpoint;
  endpoint.host = settings.host;
  endpoint.port = settings.port;
  endpoint.tls = settings.tls;
  endpoint.tls_files = settings.tls_files;
  endpoint.connect_timeout = limits.connect;
  endpoint.reply_timeout = limits.call;
  // The connection's first operation, started with the connect deadline,
  // runs on through SELECT and PING: connecting has one deadline in all.
  auto connection = std::make_unique<RedisConnection>(endpoint);

  const std::string db = std::to_string(settings.db);
  RedisReply reply;
  try {
    // Append and ReadReply rather than Command, so no new operation starts and the connect
    // deadline still bounds SELECT.
    connection->Append({"SELECT", db});
    reply = connection->ReadReply();
  } catch (const RedisIoError& e) {
    // A TLS 1.3 server judges the client's certificate after the handshake;
    // its refusal (an alert, or a reset) meets the first command.
    const std::string handshake = "SSL configuration failed: Failed to initiate SSL connection to Redis: ";
    // Set during the handshake by NoteCertificateRequest; a request with no certificate configured
    // explains the failure better than the raw I/O error.
    if (connection->client_certificate_requested()) {
      throw std::runtime_error(handshake + "the server asked for a client certificate and none was given (cert, "
                                           "key): " + e.what());
    }
    // e.tls() marks a failure raised by the TLS layer rather than by the socket.
    if (e.tls()) throw std::runtime_error(handshake + "the server ended the TLS session: " + e.what());
    throw std::runtime_error("Failed to select Redis database (db=" + db + "): " + e.what());
  }
  // Any reply but the status OK is refused; string, status and error replies show their text, and
  // others show "null".
  if (reply->type != REDIS_REPLY_STATUS || std::string(reply->str, reply->len) != "OK") {
    const bool has_text = reply->type == REDIS_REPLY_STATUS || reply->type == REDIS_REPLY_ERROR ||
                          reply->type == REDIS_REPLY_STRING;
    const std::string text = has_text ? std::string(reply->str, reply->len) : std::string("null");
    // An error text mentioning cluster mode gets the cluster message instead.
    if (text.find("cluster mode") != std::string::npos) throw std::runtime_error(ServerName(settings) + kClusterMode);
    throw std::runtime_error("Failed to select Redis database: unexpected reply: " + text);
  }
  std::string failure;
  try {
    connection->Append({"PING"});
    reply = connection->ReadReply();
    if (reply->type != REDIS_REPLY_STATUS || std::string(reply->str, reply->len) != "PONG") {
      failure = "unexpected reply";
      // Abandon marks the connection broken without throwing; the failure is thrown below.
      connection->Abandon("PING had an unexpected reply");
    }
  } catch (const RedisIoError& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    // Logged at critical level before the exception leaves, unlike the SELECT failures.
    tavrel::EngineLogger().Critical("PING command failed: " + failure);
    throw std::runtime_error("Connection verification failed: PING command failed: " + failure);
  }
  // Runs last, after the connection has answered SELECT and PING, and under a fresh call deadline
  // from Command.
  RefuseClusterMode(*connection, settings);
  return connection;
}

}  // namespace tavrel_encrypted_index::internal::backing_store
