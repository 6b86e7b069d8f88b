// The reply gauge on its own: a stream of replies gets the same verdict (let
// through, or refused with the same reason) however its bytes are split, and
// a reply that breaks the protocol or its command's bound is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stores/redis/redis_reply_gauge.h"

namespace tavrel {
namespace redis_reply_gauge_test {

using tavrel_encrypted_index::internal::backing_store::ReplyBound;
using tavrel_encrypted_index::internal::backing_store::ReplyGauge;

struct GaugeCase {
  const char* name;
  std::vector<ReplyBound> bounds;  // of the commands sent, in order
  std::string stream;
  bool refused;
};

// The verdict on `stream` fed in pieces that end at `cuts` (then the rest).
// A connection's first line is always read byte by byte, so most cases
// start with another reply: their own lines are then read whole when a
// piece holds them.
std::string Verdict(const GaugeCase& c, const std::vector<size_t>& cuts) {
  ReplyGauge gauge;
  for (const ReplyBound& bound : c.bounds) gauge.Expect(bound);
  size_t at = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(c.stream.size());
  for (size_t end : ends) {
    const std::string reason = gauge.Check(c.stream.data() + at, end - at);
    if (!reason.empty()) return reason;
    at = end;
  }
  return "";
}

TEST(RedisReplyGauge, GivesTheSameVerdictHoweverTheBytesAreSplit) {
  const ReplyBound small = ReplyBound::Small();
  const std::string long_status = "+" + std::string(40, 's') + "\r\n";
  const std::vector<GaugeCase> cases = {
      {"values, nil and empty", {ReplyBound::Strings(3, 8)}, "*3\r\n$8\r\nabc\r\nefg\r\n$-1\r\n$0\r\n\r\n", false},
      {"two replies back to back", {ReplyBound::Strings(1, 8), small}, "*1\r\n$8\r\n12345678\r\n:5\r\n", false},
      {"status, error, integer", {small, small, small}, "+OK\r\n-ERR no\r\n:-12\r\n", false},
      {"a status longer than a length line", {small, small}, ":1\r\n" + long_status, false},
      {"a line feed inside a status", {small, small}, ":1\r\n+a\nb\r\n", false},
      {"a value longer than the command can need", {ReplyBound::Strings(2, 8)}, "*2\r\n$70000\r\n", true},
      {"more elements than keys", {ReplyBound::Strings(2, 8)}, "*3\r\n", true},
      {"a letter in a length", {ReplyBound::Strings(1, 8)}, "*1\r\n$1x\r\n", true},
      {"a sign without digits", {ReplyBound::Strings(1, 8)}, "*1\r\n$-\r\n", true},
      {"no digits", {ReplyBound::Strings(1, 8)}, "*1\r\n$\r\n", true},
      {"a negative length", {ReplyBound::Strings(1, 8)}, "*1\r\n$-5\r\n", true},
      {"twenty digits", {ReplyBound::Strings(1, 8)}, "*1\r\n$10000000000000000000\r\n", true},
      {"a length past the largest signed one", {ReplyBound::String(8)}, "$9223372036854775808\r\n", true},
      {"a byte no reply starts with", {small, small}, ":1\r\n?1\r\n", true},
      {"TLS instead of the protocol", {small}, "\x16\x03\x01", true},
      {"a reply no command asked for", {small}, ":1\r\n:2\r\n", true},
  };
  for (const GaugeCase& c : cases) {
    const std::string whole = Verdict(c, {});
    EXPECT_EQ(!whole.empty(), c.refused) << c.name << ": " << whole;
    std::vector<size_t> every;
    for (size_t cut = 1; cut < c.stream.size(); ++cut) {
      EXPECT_EQ(Verdict(c, {cut}), whole) << c.name << ", split at " << cut;
      every.push_back(cut);
    }
    EXPECT_EQ(Verdict(c, every), whole) << c.name << ", byte by byte";
  }
}

}  // namespace redis_reply_gauge_test
}  // namespace tavrel
