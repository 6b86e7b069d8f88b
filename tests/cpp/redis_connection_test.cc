/*
 * Checks the text of each Redis connection failure. A refused connect names the system's reason. A
 * listener that never answers fails the call after the reply timeout and marks the connection
 * broken, so later calls repeat the first error. A TLS handshake with no answer ends at the
 * connect deadline. Against the shared test servers, TLS connections built through
 * CreateBackingStore must verify the server, present the client certificate and refuse a
 * certificate issued for another name. ErrorOf returns "" when the call throws nothing, which is
 * how the cases expecting success are checked.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "stores/backing_store_factory.h"
#include "stores/redis/redis_connection.h"
#include "testing/error_text.h"
#include "testing/loopback.h"
#include "testing/redis_server.h"
#include "testing/silent_listener.h"

namespace tavrel {
namespace redis_connection_test {

using backing_store::RedisConnection;
using backing_store::RedisEndpoint;
using backing_store::RedisIoError;
using testing::ErrorOf;
using testing::SharedRedis;
using testing::SilentListener;
using testing::StartsWith;

TEST(RedisConnectionTest, RefusedConnectionNamesTheReason) {
  RedisEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  // Nothing is expected to listen on this port, so the connect is refused rather than timing out.
  endpoint.port = testing::FreeLoopbackPort();
  EXPECT_EQ(ErrorOf([&] { RedisConnection connection(endpoint); }), "Failed to connect to Redis: Connection refused");
}

TEST(RedisConnectionTest, AServerThatNeverAnswersFailsTheCallAndBreaksTheConnection) {
  SilentListener server;
  RedisEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = server.port();
  // This 200 ms timeout is the figure quoted in both expected messages.
  endpoint.reply_timeout = std::chrono::milliseconds(200);
  RedisConnection connection(endpoint);
  try {
    connection.Command({"PING"});
    // Reached only if Command returned without throwing.
    FAIL();
  } catch (const RedisIoError& e) {
    EXPECT_STREQ(e.what(), "Timed out after 200 ms waiting for a reply");
  }
  EXPECT_TRUE(connection.broken());
  // A broken connection does not try again; it throws at once, with the earlier reason behind a
  // fixed prefix.
  EXPECT_EQ(ErrorOf([&] { connection.Command({"PING"}); }),
            "the connection failed earlier: Timed out after 200 ms waiting for a reply");
}

TEST(RedisConnectionTest, ATlsHandshakeThatNeverCompletesEndsAtTheConnectDeadline) {
  SilentListener server;
  RedisEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = server.port();
  endpoint.tls = true;
  // The silent listener accepts the TCP connection but never answers the handshake, so only this
  // 300 ms deadline ends it.
  endpoint.connect_timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(ErrorOf([&] { RedisConnection connection(endpoint); }),
            "SSL configuration failed: Failed to initiate SSL connection to Redis: timed out (no TLS answer: is TLS on "
            "at this port?)");
}

// ---------------------------------------------------------------------------
// TLS against the servers of the test command.

struct TlsCase {
  std::string name;
  // A key:value connection string joined by commas, as CreateBackingStore parses it.
  std::string connection;    // built from the shared servers' settings
  std::string error_prefix;  // empty: connects
};

std::vector<TlsCase> TlsCases(const testing::RedisServers& s) {
  // The TLS settings every case shares; client holds the certificate and key appended where a case
  // presents one.
  const std::string tls = "host:localhost,port:" + s.tls_port + ",db:0,ssl:true";
  const std::string client = ",cert:" + s.client_cert + ",key:" + s.client_key;
  const std::string handshake = "SSL configuration failed: Failed to initiate SSL connection to Redis: ";
  const std::string context = "SSL configuration failed: Failed to create Redis SSL context: ";
  return {
      {"right CA", tls + ",ca_cert:" + s.ca + client, ""},
      {"right CA, IP address", "host:127.0.0.1,port:" + s.tls_port + ",db:0,ssl:1,ca_cert:" + s.ca + client, ""},
      {"right CA directory", tls + ",ca_path:" + std::filesystem::path(s.ca).parent_path().string() + ",ca_cert:" +
                                 s.ca + client,
       ""},
      {"unrelated CA", tls + ",ca_cert:" + s.other_ca + client,
       handshake + "certificate verify failed: "},
      {"system trust store", tls + client, handshake + "certificate verify failed: "},
      // The server refuses after the handshake: its alert meets the first command, and is told as the
      // handshake's failure.
      {"no client certificate", tls + ",ca_cert:" + s.ca,
       handshake + "the server asked for a client certificate and none was given (cert, key): "},
      {"certificate without key", tls + ",ca_cert:" + s.ca + ",cert:" + s.client_cert,
       context + "a client certificate (cert) and its private key (key) must be given together"},
      {"unreadable CA file", tls + ",ca_cert:/nonexistent/ca.pem" + client,
       "Invalid Redis connection string: 'ca_cert' names a file that cannot be read: /nonexistent/ca.pem"},
      {"plain client on the TLS port", "host:127.0.0.1,port:" + s.tls_port + ",db:0",
       "Failed to select Redis database (db=0): "},
      // The plain server waits for a line end that never comes: the connect deadline ends it.
      {"TLS client on the plain port", "host:localhost,port:" + s.port + ",db:0,ssl:true,ca_cert:" + s.ca + client,
       handshake},
  };
}

TEST(RedisTlsTest, VerifiesTheServerAndPresentsTheClientCertificate) {
  TAVREL_REQUIRE_REDIS();
  for (const TlsCase& c : TlsCases(*SharedRedis())) {
    const std::string error = ErrorOf([&] {
      auto store = backing_store::CreateBackingStore(testing::RedisConfig("t", c.connection), "n", 1, 0);
      // A round trip is needed because some refusals, such as a missing client certificate,
      // surface only at the first command.
      store->GetItemCount();
    });
    if (c.error_prefix.empty()) {
      EXPECT_EQ(error, "") << c.name;
    } else {
      // Only the prefix is compared, since the TLS library appends its own detail after it.
      EXPECT_TRUE(StartsWith(error, c.error_prefix)) << c.name << ": " << error;
    }
  }
}

TEST(RedisTlsTest, AServerCertificateForAnotherNameIsRefused) {
  TAVREL_REQUIRE_REDIS();
  const auto& s = *SharedRedis();
  // A private server presenting the wrong-name certificate; the same CA file is passed to the
  // client.
  testing::PrivateRedisServer server({}, true, s.wrong_name_cert, s.wrong_name_key);
  ASSERT_TRUE(server.running());
  const std::string port = std::to_string(server.port());
  const std::string handshake =
      "SSL configuration failed: Failed to initiate SSL connection to Redis: certificate verify failed: ";
  // One host is checked by DNS name and one by IP address, and each has its own mismatch reason.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"localhost", handshake + "hostname mismatch"},
      {"127.0.0.1", handshake + "IP address mismatch"},
  };
  for (const auto& [host, expected] : cases) {
    const std::string connection = "host:" + host + ",port:" + port + ",db:0,ssl:true,ca_cert:" + s.ca;
    // Creating the store is enough here, because the handshake fails while connecting.
    EXPECT_EQ(ErrorOf([&] { backing_store::CreateBackingStore(testing::RedisConfig("t", connection), "n", 1, 0); }),
              expected)
        << host;
  }
}

}  // namespace redis_connection_test
}  // namespace tavrel
