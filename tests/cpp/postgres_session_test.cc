// PostgreSQL connection strings and sessions: what may be shown of a
// connection string, and how every wait of a session ends by its deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "stores/backing_store_factory.h"
#include "stores/postgres/postgres_conninfo.h"
#include "stores/postgres/postgres_session.h"
#include "testing/error_text.h"
#include "testing/log_capture.h"
#include "testing/postgres_server.h"
#include "testing/silent_listener.h"

namespace tavrel {
namespace postgres_session_test {

using backing_store::Deadline;
using backing_store::PgConninfo;
using backing_store::PostgresSession;
using backing_store::StoreBounds;
using testing::ErrorOf;
using testing::LogCapture;
using testing::SilentListener;
using std::chrono::milliseconds;

constexpr const char* kSentinel = "Sup3rSecretPw";

// ---------------------------------------------------------------------------
// Connection strings

struct Malformed {
  std::string text;
  std::string problem;  // after "Invalid PostgreSQL connection string: "
};

class MalformedConnectionString : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedConnectionString, IsRefusedNamingTheProblemAndNoValue) {
  const Malformed& c = GetParam();
  const std::string expected = "Invalid PostgreSQL connection string: " + c.problem;
  EXPECT_EQ(ErrorOf([&] { PgConninfo::Parse(c.text); }), expected);

  // Through the store factory too: the exception and every log line.
  LogCapture log;
  const std::string error = ErrorOf([&] {
    backing_store::CreateBackingStore(DBConfig{Location::POSTGRES, std::string("t"), c.text}, "idx", 1, 0);
  });
  EXPECT_EQ(error, expected);
  for (const auto& line : log.Lines()) EXPECT_EQ(line.message.find(kSentinel), std::string::npos) << line;
  EXPECT_EQ(backing_store::PostgresLocationText(c.text), "an unreadable connection string (" + c.problem + ")");
}

INSTANTIATE_TEST_SUITE_P(
    Sweep, MalformedConnectionString,
    ::testing::Values(
        Malformed{"postgresql://app:Sup3r%zzSecretPw@127.0.0.1:5432/db", "a bad percent escape in the password of the URI"},
        Malformed{"postgresql://app:Sup3rSecretPw%4@127.0.0.1/db", "a bad percent escape in the password of the URI"},
        Malformed{"postgres://app:Sup3r%00SecretPw@127.0.0.1/db",
                  "a percent escape of a NUL byte in the password of the URI"},
        Malformed{"postgresql://Sup3r%zzSecretPw@127.0.0.1/db", "a bad percent escape in the user name of the URI"},
        Malformed{"postgresql://app@127.0.0.1/db?password=Sup3r%zzSecretPw",
                  "a bad percent escape in the value of query parameter password of the URI"},
        Malformed{"postgresql://app@127.0.0.1/db?password=Sup3r&SecretPw",
                  "a query parameter without \"=\" in the URI"},
        Malformed{"postgresql://app@127.0.0.1/db?sslpassword=Sup3r=SecretPw",
                  "a second \"=\" in query parameter sslpassword of the URI"},
        Malformed{"postgresql://app@127.0.0.1/db?Sup3rSecretPw=1", "an unknown query parameter in the URI"},
        Malformed{"host=127.0.0.1 password=Sup3r SecretPw dbname=db",
                  "a word without \"=\" after the value of password (a value holding blanks must be quoted)"},
        Malformed{"host=127.0.0.1 password=Sup3r Secret=Pw", "an unknown keyword after the value of password"},
        Malformed{"host=127.0.0.1 password='Sup3rSecretPw", "an unterminated quoted value of password"},
        Malformed{"sslpassword=Sup3r SecretPw host=127.0.0.1",
                  "a word without \"=\" after the value of sslpassword (a value holding blanks must be quoted)"},
        Malformed{"Sup3rSecretPw", "a word without \"=\" at the start (a value holding blanks must be quoted)"},
        Malformed{"password = Sup3rSecretPw host",
                  "a word without \"=\" after the value of password (a value holding blanks must be quoted)"}));

TEST(PgConninfoTest, LogLinesShowHostPortDatabaseAndUserOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://app:Sup3rSecretPw@db.example:5433/vectors?sslpassword=Sup3rSecretPw&sslmode=require",
       "host=db.example port=5433 dbname=vectors user=app"},
      {"host=db.example port=5432 dbname=vectors user=app password=Sup3r&SecretPw sslpassword='Sup3r SecretPw'",
       "host=db.example port=5432 dbname=vectors user=app"},
      {"password=Sup3rSecretPw", "no options"},
  };
  for (const auto& [text, described] : cases) {
    EXPECT_EQ(PgConninfo::Parse(text).Describe(), described);
    EXPECT_EQ(backing_store::PostgresLocationText(text), described);
  }
}

TEST(PgConninfoTest, MessagesQuotingACredentialAreWithheld) {
  const PgConninfo conninfo = PgConninfo::Parse("host=h password=Sup3rSecretPw sslpassword=An0therOne");
  EXPECT_EQ(conninfo.Scrub("could not connect"), "could not connect");
  for (const std::string quoted : {"bad \"Sup3rSecretPw\"", "key An0therOne refused"}) {
    EXPECT_EQ(conninfo.Scrub(quoted), "(the server's or libpq's message is withheld: it quotes a credential)");
  }
  EXPECT_EQ(PgConninfo::Parse("host=h connect_timeout=7").ConnectTimeout(), milliseconds(7000));
  EXPECT_EQ(PgConninfo::Parse("host=h connect_timeout=1").ConnectTimeout(), milliseconds(2000)) << "as libpq";
  EXPECT_EQ(PgConninfo::Parse("host=h connect_timeout=0").ConnectTimeout(), std::nullopt) << "never unbounded";
}

// ---------------------------------------------------------------------------
// Deadlines

TEST(PostgresSessionTest, ConnectingToASilentServerEndsByTheConnectBound) {
  SilentListener server;
  const std::string place = "host=127.0.0.1 port=" + std::to_string(server.port()) + " user=app";
  const StoreBounds bounds{milliseconds(300), milliseconds(60000)};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" sslmode=disable", "authentication and session start"},
      // libpq asks a silent server whether it speaks TLS and gets no answer:
      // no TLS session was started, so none is named.
      {"", "the wait for the server's first answer"},
      {" sslmode=prefer", "the wait for the server's first answer"},
      {" sslmode=require", "the wait for the server's first answer"},
  };
  for (const auto& [options, step] : cases) {
    const PgConninfo conninfo = PgConninfo::Parse(place + " password=Sup3rSecretPw" + options);
    EXPECT_EQ(ErrorOf([&] { PostgresSession session(conninfo, bounds, "Postgres connection error"); }),
              "Postgres connection error: timed out after 300 ms during " + step + " (" + place + ")");
  }
  // connect_timeout in the string wins over the default bound.
  const PgConninfo patient = PgConninfo::Parse(place + " connect_timeout=2 sslmode=disable");
  EXPECT_EQ(ErrorOf([&] { PostgresSession session(patient, bounds, "Postgres connection error"); }),
            "Postgres connection error: timed out after 2000 ms during authentication and session start (" + place +
                ")");
}

class PostgresSessionStatementTest : public ::testing::Test {
 protected:
  void SetUp() override { TAVREL_REQUIRE_POSTGRES(); }
};

TEST_F(PostgresSessionStatementTest, ALateStatementIsCancelledAndTheSessionStaysUsable) {
  const std::string table = testing::FreshTableName("late");
  testing::Sql("CREATE TABLE " + table + " (n INT);");
  const PgConninfo conninfo = PgConninfo::Parse(*testing::PostgresConnectionString());
  // The cancel request gets a tenth of the bound: a short bound left it too
  // little time to be confirmed on a busy machine, and the session closed.
  PostgresSession session(conninfo, StoreBounds{milliseconds(5000), milliseconds(1500)}, "connecting");
  EXPECT_EQ(testing::Sql("SELECT 1;").size(), 1u);

  // Another session holds the table: the read waits for it past its deadline.
  PostgresSession holder(conninfo, StoreBounds{}, "connecting");
  holder.Exec("BEGIN; LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE;", holder.CallDeadline(), "locking");
  LogCapture log;
  const std::string error = ErrorOf([&] {
    session.Exec("SELECT count(*) FROM " + table + ";", session.CallDeadline(), "counting rows");
  });
  EXPECT_EQ(error, "PostgreSQL did not answer within 1500 ms while counting rows; the statement was cancelled (" +
                       PgConninfo::Parse(*testing::PostgresConnectionString()).Describe() + ")");
  EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{error});
  EXPECT_FALSE(session.closed());

  holder.Exec("COMMIT;", holder.CallDeadline(), "unlocking");
  const backing_store::PgResult result =
      session.Exec("SELECT count(*) FROM " + table + ";", session.CallDeadline(), "counting rows");
  ASSERT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK);
  EXPECT_STREQ(PQgetvalue(result.get(), 0, 0), "0");
  // The server bounds the session's statements as well.
  const backing_store::PgResult setting = session.Exec("SHOW statement_timeout;", session.CallDeadline(), "reading");
  EXPECT_STREQ(PQgetvalue(setting.get(), 0, 0), "2500ms");
}

}  // namespace postgres_session_test
}  // namespace tavrel
