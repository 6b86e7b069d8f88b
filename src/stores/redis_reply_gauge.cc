/*
 * Checks bytes arriving from Redis against a size bound recorded for each command sent. ReplyBound
 * gives the largest reply a command may produce, in bytes and array elements. ReplyGauge queues
 * these bounds and takes the front one when a reply begins. It then walks header lines and skips
 * bulk bodies, refusing replies beyond the bound, data no command asked for, or bytes outside the
 * Redis protocol. A refusal clears all state and returns text starting "Protocol error", while an
 * empty string means the bytes so far fit.
 */
#include "stores/redis_reply_gauge.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace tavrel_encrypted_index::internal::backing_store {

namespace {

// A header or status line longer than this is no reply of any command sent.
constexpr uint64_t kLongestLine = 64 * 1024;
// Digits kept of a line: enough for a type byte, a sign and 19 digits.
constexpr size_t kKeptLine = 32;
// Wire bytes around one value: "$" + up to 20 digits + "\r\n", body "\r\n".
constexpr uint64_t kValueOverhead = 32;

// Returns a*b+c, or the largest uint64_t when that would overflow, so a huge count yields the
// widest bound rather than a wrapped small one.
uint64_t SaturatingMulAdd(uint64_t a, uint64_t b, uint64_t c) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  if (a != 0 && b > (max - c) / a) return max;
  return a * b + c;
}

}  // namespace

ReplyBound ReplyBound::Strings(uint64_t count, uint64_t value_bytes) {
  ReplyBound bound;
  // An array of count strings, each with its framing, plus the array header. For 3 values of 16
  // bytes this is 3*(16+32)+32 = 176 bytes. The default bound.bytes acts as a floor.
  bound.bytes = std::max<uint64_t>(bound.bytes, SaturatingMulAdd(count, value_bytes + kValueOverhead, kValueOverhead));
  bound.elements = count;
  return bound;
}

ReplyBound ReplyBound::String(uint64_t value_bytes) {
  ReplyBound bound;
  // A single value of 16 bytes allows a 48-byte reply.
  bound.bytes = std::max<uint64_t>(bound.bytes, SaturatingMulAdd(1, value_bytes, kValueOverhead));
  return bound;
}

void ReplyGauge::Forget(size_t count) {
  // Pops from the back, removing the bounds added last. Asking for more than there are simply
  // empties the queue.
  for (size_t i = 0; i < count && !bounds_.empty(); ++i) bounds_.pop_back();
}

void ReplyGauge::Reset() {
  bounds_.clear();
  in_reply_ = false;
  skip_ = 0;
  line_.clear();
  line_.shrink_to_fit();
}

bool ReplyGauge::StartReply() {
  if (bounds_.empty()) return false;
  bound_ = bounds_.front();
  bounds_.pop_front();
  in_reply_ = true;
  used_bytes_ = 0;
  used_elements_ = 0;
  // A reply starts as one value to read, and array headers add their elements to this count.
  values_left_ = 1;
  skip_ = 0;
  line_.clear();
  line_length_ = 0;
  previous_cr_ = false;
  return true;
}

std::string ReplyGauge::Refuse(const std::string& why) {
  Reset();
  return "Protocol error: " + why;
}

std::string ReplyGauge::Check(const char* data, size_t size) {
  size_t i = 0;
  while (i < size) {
    if (!in_reply_ && !StartReply()) return Refuse("the server sent data that no command asked for");
    // Bulk bodies and their trailing CRLF are skipped in chunks without being stored. The value
    // ends when the skip runs out.
    if (skip_ > 0) {
      const uint64_t take = std::min<uint64_t>(skip_, size - i);
      skip_ -= take;
      i += take;
      if (skip_ == 0 && --values_left_ == 0) in_reply_ = false;
      continue;
    }
    const char c = data[i++];
    if (first_byte_) {
      first_byte_ = false;
      // 0x15 and 0x16 begin TLS alert and handshake records, which a plain client receives from a
      // port expecting TLS.
      if (c == 0x15 || c == 0x16) {
        return Refuse("the server answered with TLS, not the Redis protocol (does this port need ssl:true?)");
      }
    }
    // Each header byte counts against the whole reply's bound and against the current line's
    // length.
    if (++used_bytes_ > bound_.bytes || ++line_length_ > kLongestLine) {
      return Refuse("a reply line longer than " + std::to_string(std::min(bound_.bytes, kLongestLine)) + " bytes");
    }
    if (line_.size() < kKeptLine) line_ += c;
    const bool line_end = c == '\n' && previous_cr_;
    previous_cr_ = c == '\r';
    if (!line_end) continue;
    const std::string reason = EndLine();
    if (!reason.empty()) return reason;
  }
  return "";
}

std::string ReplyGauge::EndLine() {
  const char type = line_[0];
  const bool whole = line_length_ <= kKeptLine;  // a length line is short; a status line need not be
  line_length_ = 0;
  previous_cr_ = false;
  // Status, error and integer replies are complete once their line ends.
  if (type == '+' || type == '-' || type == ':') {
    line_.clear();
    if (--values_left_ == 0) in_reply_ = false;
    return "";
  }
  if (type != '$' && type != '*') {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02x", static_cast<unsigned char>(type));
    return Refuse(std::string("a reply starting with byte ") + text + " is not of the Redis protocol");
  }
  // A length: an optional '-' and up to 19 digits, then "\r\n".
  const std::string digits = whole ? line_.substr(1, line_.size() - 3) : std::string();
  line_.clear();
  // For "$5\r\n", line_ is those 4 bytes and digits is "5". A line longer than kKeptLine leaves
  // digits empty and is refused.
  bool ok = !digits.empty() && digits.size() <= 19;
  for (size_t k = digits[0] == '-' ? 1 : 0; ok && k < digits.size(); ++k) ok = digits[k] >= '0' && digits[k] <= '9';
  if (!ok || digits == "-") return Refuse("a malformed length in a reply");
  const int64_t length = std::stoll(digits);
  if (length == -1) {  // nil
    if (--values_left_ == 0) in_reply_ = false;
    return "";
  }
  if (length < 0) return Refuse("a negative length in a reply");
  const uint64_t n = static_cast<uint64_t>(length);
  if (type == '$') {
    // The body plus its CRLF must fit in what remains of the bound. The min keeps the subtraction
    // from wrapping.
    if (n + 2 > bound_.bytes - std::min(used_bytes_, bound_.bytes)) {
      return Refuse("a reply string of " + std::to_string(n) + " bytes, more than this command can need (" +
                    std::to_string(bound_.bytes) + " bytes per reply)");
    }
    used_bytes_ += n + 2;
    skip_ = n + 2;
    return "";
  }
  if (n > bound_.elements - std::min(used_elements_, bound_.elements)) {
    return Refuse("a reply array of " + std::to_string(n) + " elements, more than this command can need (" +
                  std::to_string(bound_.elements) + ")");
  }
  used_elements_ += n;
  // The header counts as one value done and adds n to read. With 1 left, "*2" leaves 2, while "*0"
  // leaves 0 and ends the reply.
  values_left_ = values_left_ - 1 + n;
  if (values_left_ == 0) in_reply_ = false;
  return "";
}

}  // namespace tavrel_encrypted_index::internal::backing_store
