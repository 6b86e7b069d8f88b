/*
 * Checks Redis reply bytes as they arrive, before they are parsed, against a bound for each
 * expected reply: the bytes and array elements it may hold. ReplyBound::Strings and ::String build
 * these bounds. A ReplyGauge queues them, takes the next one at each reply's first byte, and
 * through Check and EndLine tracks lines, bulk bodies and how many values the reply still owes. A
 * reply that nothing asked for, that is malformed or too large, or that comes in TLS is refused
 * with a "Protocol error: " text, which empties the gauge.
 */
#include "stores/redis/redis_reply_gauge.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tavrel_encrypted_index::internal::backing_store {

namespace {

// A header or status line longer than this is no reply of any command sent.
constexpr uint64_t kLongestLine = 64 * 1024;
// Digits kept of a line: enough for a type byte, a sign and 19 digits.
constexpr size_t kKeptLine = 32;
// Wire bytes around one value: "$" + up to 20 digits + "\r\n", body "\r\n".
constexpr uint64_t kValueOverhead = 32;

// Returns a*b+c, or the uint64 maximum when that would overflow, so a huge count saturates rather
// than wrapping to a small limit: a=2^32, b=2^32 gives the maximum.
uint64_t SaturatingMulAdd(uint64_t a, uint64_t b, uint64_t c) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  if (a != 0 && b > (max - c) / a) return max;
  return a * b + c;
}

}  // namespace

// Each value may take its bytes plus header and trailing CRLF, and the array header adds one more
// overhead. For example, 3 values of 100 bytes give 3*132+32 = 428 bytes, never below the default
// bound's bytes.
ReplyBound ReplyBound::Strings(uint64_t count, uint64_t value_bytes) {
  ReplyBound bound;
  bound.bytes = std::max<uint64_t>(bound.bytes, SaturatingMulAdd(count, value_bytes + kValueOverhead, kValueOverhead));
  bound.elements = count;
  return bound;
}

ReplyBound ReplyBound::String(uint64_t value_bytes) {
  ReplyBound bound;
  bound.bytes = std::max<uint64_t>(bound.bytes, SaturatingMulAdd(1, value_bytes, kValueOverhead));
  return bound;
}

// Pops from the back, whose replies would come latest; a count above the queue's size just empties
// it.
void ReplyGauge::Forget(size_t count) {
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
  // The reply itself is one owed value; each array header then adds its elements.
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
    // Inside a bulk body, whose bytes EndLine already counted, body and CRLF are passed over
    // unread, possibly across several pieces.
    if (skip_ > 0) {
      const uint64_t take = std::min<uint64_t>(skip_, size - i);
      skip_ -= take;
      i += take;
      if (skip_ == 0 && --values_left_ == 0) in_reply_ = false;
      continue;
    }
    // A short line that lies whole in this piece (every value's header of
    // a batch read) is taken at once; any other byte by byte below.
    if (line_length_ == 0 && !first_byte_) {
      const char* end = static_cast<const char*>(std::memchr(data + i, '\n', std::min<size_t>(size - i, kKeptLine)));
      const size_t length = end != nullptr ? static_cast<size_t>(end - (data + i)) + 1 : 0;
      // The min keeps the remaining budget from wrapping below zero; a line over it falls to the
      // byte path, which refuses it.
      if (length >= 2 && end[-1] == '\r' && length <= bound_.bytes - std::min(used_bytes_, bound_.bytes)) {
        used_bytes_ += length;
        i += length;
        const std::string reason = EndLine(std::string_view(end + 1 - length, length), true);
        if (!reason.empty()) return reason;
        continue;
      }
    }
    const char c = data[i++];
    if (first_byte_) {
      first_byte_ = false;
      // Only the connection's first byte is tested, so a plain client on a port speaking TLS is
      // named at once.
      if (c == 0x15 || c == 0x16) {
        return Refuse("the server answered with TLS, not the Redis protocol (does this port need ssl:true?)");
      }
    }
    if (++used_bytes_ > bound_.bytes || ++line_length_ > kLongestLine) {
      return Refuse("a reply line longer than " + std::to_string(std::min(bound_.bytes, kLongestLine)) + " bytes");
    }
    // Only 32 bytes are kept; a longer line counts as not whole, so a length in it is refused
    // while a status line still ends its value.
    if (line_.size() < kKeptLine) line_ += c;
    const bool line_end = c == '\n' && previous_cr_;
    previous_cr_ = c == '\r';
    if (!line_end) continue;
    const bool whole = line_length_ <= kKeptLine;  // a length line is short; a status line need not be
    line_length_ = 0;
    previous_cr_ = false;
    const std::string reason = EndLine(line_, whole);
    line_.clear();
    if (!reason.empty()) return reason;
  }
  return "";
}

std::string ReplyGauge::EndLine(std::string_view line, bool whole) {
  const char type = line[0];
  if (type == '+' || type == '-' || type == ':') {
    if (--values_left_ == 0) in_reply_ = false;
    return "";
  }
  if (type != '$' && type != '*') {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02x", static_cast<unsigned char>(type));
    return Refuse(std::string("a reply starting with byte ") + text + " is not of the Redis protocol");
  }
  // A length: an optional '-' and up to 19 characters in all, then "\r\n".
  std::string_view digits = whole ? line.substr(1, line.size() - 3) : std::string_view();
  // At most 19 characters means at most 19 digits, which stay below 2^64, so magnitude cannot
  // overflow before the INT64_MAX check.
  bool ok = !digits.empty() && digits.size() <= 19;
  const bool negative = ok && digits[0] == '-';
  if (negative) digits.remove_prefix(1);
  ok = ok && !digits.empty();
  uint64_t magnitude = 0;
  for (size_t k = 0; ok && k < digits.size(); ++k) {
    ok = digits[k] >= '0' && digits[k] <= '9';
    magnitude = magnitude * 10 + static_cast<uint64_t>(digits[k] - '0');
  }
  if (!ok || magnitude > static_cast<uint64_t>(INT64_MAX)) return Refuse("a malformed length in a reply");
  const int64_t length = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (length == -1) {  // nil
    if (--values_left_ == 0) in_reply_ = false;
    return "";
  }
  if (length < 0) return Refuse("a negative length in a reply");
  const uint64_t n = static_cast<uint64_t>(length);
  if (type == '$') {
    // n is at most INT64_MAX, so n + 2 cannot overflow; a 10-byte string needs 12 bytes of budget.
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
  // The array replaces one owed value with its n elements, so "*0" ends the reply when it was the
  // last value owed.
  values_left_ = values_left_ - 1 + n;
  if (values_left_ == 0) in_reply_ = false;
  return "";
}

}  // namespace tavrel_encrypted_index::internal::backing_store
