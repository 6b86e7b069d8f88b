// Size limits of Redis replies, checked on the raw bytes before the reply
// parser sees them: a server that announces a longer string or array than
// the command can need is refused at the header, before its data arrives,
// so a broken or hostile server cannot make this process buffer gigabytes.
//
// The gauge walks the reply protocol (RESP2: + - : $ *) one byte run at a
// time and keeps only counters; it never copies the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace tavrel_encrypted_index::internal::backing_store {

// What one reply may hold: at most `bytes` on the wire (headers and line
// ends included) and at most `elements` array elements in all.
struct ReplyBound {
  uint64_t bytes = 64 * 1024;
  uint64_t elements = 0;

  // A status, integer, error or nil reply, or a short string.
  static ReplyBound Small() { return {}; }
  // An array of exactly up to `count` strings of at most `value_bytes` each.
  static ReplyBound Strings(uint64_t count, uint64_t value_bytes);
  // One string of at most `value_bytes`, or any small reply.
  static ReplyBound String(uint64_t value_bytes);
};

class ReplyGauge {
 public:
  // The bound of the next command whose reply is still to come, in the
  // order the commands are sent.
  void Expect(const ReplyBound& bound) { bounds_.push_back(bound); }
  // Forgets the bounds of the last `count` commands (never sent).
  void Forget(size_t count);
  // Checks `size` more received bytes. Returns "" when they are within the
  // bounds, else the reason the reply is refused (then the gauge is spent).
  std::string Check(const char* data, size_t size);
  // Back to no expected reply, e.g. when the connection broke.
  void Reset();

 private:
  // Starts the next reply; false when no command expects one.
  bool StartReply();
  std::string Refuse(const std::string& why);
  // Ends the reply line `line` (its first bytes, line end included, when
  // not `whole`): a value, or the length of the string or array to come.
  std::string EndLine(std::string_view line, bool whole);

  std::deque<ReplyBound> bounds_;
  bool in_reply_ = false;
  ReplyBound bound_;
  uint64_t used_bytes_ = 0;     // of the current reply
  uint64_t used_elements_ = 0;  // of the current reply
  uint64_t values_left_ = 0;    // values still to come in the current reply
  uint64_t skip_ = 0;           // bytes of a string's body (and its line end) still to come
  std::string line_;            // the first bytes of the line being read
  uint64_t line_length_ = 0;    // bytes of the line being read
  bool previous_cr_ = false;    // the last byte was '\r'
  bool first_byte_ = true;      // no byte of this connection seen yet
};

}  // namespace tavrel_encrypted_index::internal::backing_store
