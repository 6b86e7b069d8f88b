// The reply to a batch read (HMGET: an array of strings and nils), read
// straight from the byte stream into the caller's buffers as it arrives,
// without a reply object per value.
//
// The parser takes the reply in pieces of any size: a header, a value or
// a line end may straddle two pieces. Lengths, array sizes and types have
// already passed the connection's ReplyGauge (redis_reply_gauge.h), so
// announced sizes are within what the command can need; the parser still
// checks every line end and digit, since the gauge does not. A reply of
// another shape (an error, a status, a string, a nested array) is read to
// its end as well and described, so the connection stays in step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel_encrypted_index::internal::backing_store {

// Where the values of one array reply go, in array order. Begin(i, size)
// opens value i, a string of `size` bytes; its bytes follow in one or more
// Bytes() calls that add up to `size`. Nil(i): value i is absent.
class ValueSink {
 public:
  virtual ~ValueSink() = default;
  virtual void Begin(uint64_t index, uint64_t size) = 0;
  virtual void Bytes(const char* data, size_t size) = 0;
  virtual void Nil(uint64_t index) = 0;
};

// How a reply read by ArrayReplyParser was shaped. Types are hiredis's
// REDIS_REPLY_* numbers, as error messages have always named them.
struct ArrayReplyShape {
  int type = 0;             // of the reply itself
  uint64_t elements = 0;    // an array's announced size; 0 for any other reply
  int odd_value_type = 0;   // the first array value that is neither a string nor nil; 0 when none
  std::string error;        // an error reply's text
  std::string description;  // any reply in a few words, as DescribeReply gives it
};

// A reply in a few words for an error message, from its parts: its type
// and, for a status, error or integer, its (shortened) value; for a string
// or an array, its size `count`. Never a string's bytes.
std::string DescribeReplyParts(int type, std::string_view text, long long integer, uint64_t count);

class ArrayReplyParser {
 public:
  explicit ArrayReplyParser(ValueSink* sink) : sink_(sink) {}

  // Takes bytes of the reply from data[0, size) and returns how many it
  // used: all of them, or fewer once the reply has ended (the rest belongs
  // to a later reply). A violation of the protocol leaves the parser
  // failed: reason() tells why, and the stream cannot be trusted further.
  size_t Feed(const char* data, size_t size);
  bool done() const { return state_ == State::kDone; }
  bool failed() const { return !reason_.empty(); }
  const std::string& reason() const { return reason_; }
  const ArrayReplyShape& shape() const { return shape_; }

 private:
  enum class State { kLine, kBody, kBodyEnd, kDone };

  // Reads a line to its "\r\n"; true once line_ holds it whole.
  bool TakeLine(const char* data, size_t size, size_t& at);
  // Ends the line `line` (without its line end), read in place or from line_.
  void EndLine(std::string_view line);
  // EndLine for the reply's own header, and for a value of an array reply.
  void EndHeader(char type, std::string_view line);
  void EndArrayValue(char type, std::string_view line);
  // A string body of `size` bytes comes next; to the sink when `to_sink`.
  void StartBody(uint64_t size, bool to_sink);
  void EndValue();
  bool ParseLength(std::string_view line, int64_t& length);
  void Fail(const std::string& why);

  ValueSink* sink_;
  State state_ = State::kLine;
  std::string line_;          // the line being read, without its line end
  bool top_ = true;           // the next line is the reply's own header
  uint64_t values_left_ = 0;  // values still to come, nested ones included
  uint64_t index_ = 0;        // of the next top-level value
  bool nested_ = false;       // a nested array was met: values no longer map to indexes
  bool to_sink_ = false;      // the body being read is a top-level value
  uint64_t body_left_ = 0;    // bytes of the current string body still to come
  int body_end_seen_ = 0;     // bytes of the "\r\n" after a body seen so far
  ArrayReplyShape shape_;
  std::string reason_;
};

}  // namespace tavrel_encrypted_index::internal::backing_store
