// The batch-read reply parser on its own: every reply gives the same values
// and shape however its bytes are split, ends exactly where the reply ends,
// and a reply that breaks the protocol fails instead of being misread.
#include <gtest/gtest.h>
#include <hiredis/read.h>

#include <string>
#include <vector>

#include "stores/redis/redis_array_reply.h"

namespace tavrel {
namespace redis_array_reply_test {

using tavrel_encrypted_index::internal::backing_store::ArrayReplyParser;
using tavrel_encrypted_index::internal::backing_store::ArrayReplyShape;
using tavrel_encrypted_index::internal::backing_store::ValueSink;

// What a sink was given, one entry per event: "i=bytes" or "i:nil".
class Recorder final : public ValueSink {
 public:
  // Opens a new "index=" event and remembers the declared size. A value split across several Feed
  // calls arrives as several Bytes calls, all appended to this same event.
  void Begin(uint64_t index, uint64_t size) override {
    events.push_back(std::to_string(index) + "=");
    left_ = size;
  }
  // Checks each chunk against the bytes still expected. For example, Begin(0, 3) followed by
  // chunks of 2 and 1 leaves left_ at 0, and one more byte would fail ASSERT_LE.
  void Bytes(const char* data, size_t size) override {
    // Bytes before any Begin would mean the parser sent value data with no value open.
    ASSERT_FALSE(events.empty());
    ASSERT_LE(size, left_);
    left_ -= size;
    events.back().append(data, size);
  }
  // A nil value gets an event of its own, with ":nil" in place of "=", so it never looks like an
  // empty string.
  void Nil(uint64_t index) override { events.push_back(std::to_string(index) + ":nil"); }

  std::vector<std::string> events;

 private:
  // Bytes still owed to the value opened by the last Begin.
  uint64_t left_ = 0;
};

// The outcome of one parse: the sink's events, the shape the parser reported, how many bytes it
// took, and why it stopped.
struct Parsed {
  std::vector<std::string> events;
  ArrayReplyShape shape;
  // The sum of what Feed accepted across all pieces; for a complete reply this must equal the
  // reply's own length.
  size_t used = 0;
  std::string reason;
};

// Feeds `bytes` in pieces that end at `cuts` (positions, ascending).
Parsed Parse(const std::string& bytes, const std::vector<size_t>& cuts) {
  Recorder sink;
  ArrayReplyParser parser(&sink);
  Parsed out;
  size_t at = 0;
  // The input length is appended to the cuts, so the last piece always runs to the end of `bytes`.
  std::vector<size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (size_t end : ends) {
    // Once the parser is done or failed, no further piece is fed, so the next reply's bytes stay
    // untouched.
    if (parser.done() || parser.failed()) break;
    const size_t used = parser.Feed(bytes.data() + at, end - at);
    out.used += used;
    // Feed taking fewer bytes than offered means the reply ended inside this piece; the rest
    // belongs to whatever follows.
    if (used < end - at) break;
    at = end;
  }
  out.events = sink.events;
  // Empty on success, the parser's own reason on failure, and "unfinished" when the input ran out
  // mid-reply.
  out.reason = parser.failed() ? parser.reason() : (parser.done() ? "" : "unfinished");
  out.shape = parser.shape();
  return out;
}

// The expected result of one reply. odd_value_type is 0 when every array value is a string or nil,
// and error is set only for an error reply.
struct ReplyCase {
  std::string name;
  std::string bytes;
  std::vector<std::string> events;
  int type;
  uint64_t elements;
  int odd_value_type;
  std::string error;
  std::string description;
};

class ArrayReplyParserTest : public ::testing::TestWithParam<ReplyCase> {};

// Every split into two pieces, and one byte at a time, reads the same; a
// next reply's bytes after it are left alone.
TEST_P(ArrayReplyParserTest, ReadsTheSameWhereverTheBytesAreSplit) {
  const ReplyCase& c = GetParam();
  // A whole second reply follows every case; used must still equal the case's length, which proves
  // the parser stops where its reply ends.
  const std::string next = "*1\r\n$1\r\nz\r\n";
  // The first split feeds everything at once; each following split cuts the reply once at every
  // inner position.
  std::vector<std::vector<size_t>> splits = {{}};
  for (size_t cut = 1; cut < c.bytes.size(); ++cut) splits.push_back({cut});
  std::vector<size_t> every;
  // Cuts at every position through both replies, so the bytes go in one at a time. For "*0\r\n"
  // plus the 11-byte next reply, that is cuts 1 to 14.
  for (size_t cut = 1; cut < c.bytes.size() + next.size(); ++cut) every.push_back(cut);
  splits.push_back(every);
  for (const std::vector<size_t>& cuts : splits) {
    SCOPED_TRACE(cuts.size() == 1 ? "cut at " + std::to_string(cuts[0]) : std::to_string(cuts.size()) + " cuts");
    const Parsed p = Parse(c.bytes + next, cuts);
    EXPECT_EQ(p.reason, "");
    EXPECT_EQ(p.used, c.bytes.size());
    EXPECT_EQ(p.events, c.events);
    EXPECT_EQ(p.shape.type, c.type);
    EXPECT_EQ(p.shape.elements, c.elements);
    EXPECT_EQ(p.shape.odd_value_type, c.odd_value_type);
    EXPECT_EQ(p.shape.error, c.error);
    EXPECT_EQ(p.shape.description, c.description);
  }
}

// A 300-byte value needs a three-digit length and arrives in many Bytes calls when fed one byte at
// a time.
const std::string kLong(300, 'L');

INSTANTIATE_TEST_SUITE_P(
    Replies, ArrayReplyParserTest,
    ::testing::Values(
        ReplyCase{"values_and_nils",
                  "*4\r\n$3\r\nabc\r\n$-1\r\n$0\r\n\r\n$4\r\n\r\n\r\n\r\n",
                  {"0=abc", "1:nil", "2=", "3=\r\n\r\n"}, REDIS_REPLY_ARRAY, 4, 0, "", "an array of 4 elements"},
        ReplyCase{"a_long_value", "*2\r\n$300\r\n" + kLong + "\r\n*-1\r\n", {"0=" + kLong, "1:nil"},
                  REDIS_REPLY_ARRAY, 2, 0, "", "an array of 2 elements"},
        ReplyCase{"empty_array", "*0\r\n", {}, REDIS_REPLY_ARRAY, 0, 0, "", "an array of 0 elements"},
        ReplyCase{"nil_array", "*-1\r\n", {}, REDIS_REPLY_NIL, 0, 0, "", "nil"},
        ReplyCase{"error", "-WRONGTYPE Operation against a key\r\n", {}, REDIS_REPLY_ERROR, 0, 0,
                  "WRONGTYPE Operation against a key", "error WRONGTYPE Operation against a key"},
        ReplyCase{"status", "+OK\r\n", {}, REDIS_REPLY_STATUS, 0, 0, "", "status OK"},
        ReplyCase{"integer", ":-42\r\n", {}, REDIS_REPLY_INTEGER, 0, 0, "", "integer -42"},
        ReplyCase{"lone_string", "$5\r\nhello\r\n", {}, REDIS_REPLY_STRING, 0, 0, "", "a string of 5 bytes"},
        // Values of another type are read past and named; a nested array's
        // values stay out of the sink.
        ReplyCase{"integer_value", "*3\r\n$1\r\na\r\n:7\r\n$1\r\nb\r\n", {"0=a", "2=b"}, REDIS_REPLY_ARRAY, 3,
                  REDIS_REPLY_INTEGER, "", "an array of 3 elements"},
        ReplyCase{"nested_array", "*3\r\n$1\r\na\r\n*2\r\n$1\r\nx\r\n+y\r\n$1\r\nb\r\n", {"0=a"},
                  REDIS_REPLY_ARRAY, 3, REDIS_REPLY_ARRAY, "", "an array of 3 elements"},
        ReplyCase{"error_value", "*2\r\n-ERR no\r\n$-1\r\n", {"1:nil"}, REDIS_REPLY_ARRAY, 2, REDIS_REPLY_ERROR,
                  "", "an array of 2 elements"}),
    [](const auto& info) { return info.param.name; });

TEST(ArrayReplyParserTest, ABreachOfTheProtocolFailsTheReply) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"*1\r\n$3\r\nabcd\r\n", "Protocol error: a reply string not followed by a line end"},
      {"*1\r\n$3\r\nabc\n", "Protocol error: a reply string not followed by a line end"},
      {"*1\n", "Protocol error: a reply line not ended by CR LF"},
      {"*1\r\n$x\r\n", "Protocol error: a malformed length in a reply"},
      {"*1\r\n$-\r\n", "Protocol error: a malformed length in a reply"},
      {"*1\r\n$\r\n", "Protocol error: a malformed length in a reply"},
      {"*1\r\n\r\n", "Protocol error: an empty reply line"},
      {"*1\r\n?3\r\n", "Protocol error: a reply of an unknown type"},
      {"!3\r\n", "Protocol error: a reply of an unknown type"},
  };
  // Each breach is fed in one piece, and the reason must match exactly.
  for (const auto& [bytes, reason] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(Parse(bytes, {}).reason, reason);
  }
}

}  // namespace redis_array_reply_test
}  // namespace tavrel
