/*
 * Parses an array reply as it streams in, passing each top-level string to a ValueSink and
 * recording the reply's shape. Feed runs a state machine: kLine gathers a header line, in place
 * when the piece holds it whole or in line_ across pieces, and EndLine sends the first line to
 * EndHeader and later ones to EndArrayValue. A string length leads to kBody and then kBodyEnd, and
 * EndValue counts values_left_ down to kDone. Faults go through Fail and stop Feed.
 */
#include "stores/redis/redis_array_reply.h"

#include <hiredis/read.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tavrel_encrypted_index::internal::backing_store {

// Status and error text is cut to 60 bytes, with "..." added when more was there; strings and
// arrays give only a size.
std::string DescribeReplyParts(int type, std::string_view text, long long integer, uint64_t count) {
  auto shortened = [&] {
    const size_t shown = std::min<size_t>(text.size(), 60);
    return std::string(text.substr(0, shown)) + (shown < text.size() ? "..." : "");
  };
  switch (type) {
    case REDIS_REPLY_STATUS:
      return "status " + shortened();
    case REDIS_REPLY_ERROR:
      return "error " + shortened();
    case REDIS_REPLY_INTEGER:
      return "integer " + std::to_string(integer);
    case REDIS_REPLY_NIL:
      return "nil";
    case REDIS_REPLY_STRING:
      return "a string of " + std::to_string(count) + " bytes";
    case REDIS_REPLY_ARRAY:
      return "an array of " + std::to_string(count) + " elements";
    default:
      return "reply type " + std::to_string(type);
  }
}

// Keeps only the first reason; Feed's loop ends once reason_ is set.
void ArrayReplyParser::Fail(const std::string& why) {
  if (reason_.empty()) reason_ = "Protocol error: " + why;
}

// Stops at the piece's end, at kDone with later bytes left for the next reply, or on a fault;
// returns the offset reached.
size_t ArrayReplyParser::Feed(const char* data, size_t size) {
  size_t at = 0;
  while (at < size && state_ != State::kDone && reason_.empty()) {
    switch (state_) {
      case State::kLine: {
        // A line that lies whole in this piece is read where it lies.
        const char* end =
            line_.empty() ? static_cast<const char*>(std::memchr(data + at, '\n', size - at)) : nullptr;
        // A "\n" at the piece's start, or one not after CR, falls to TakeLine, which copies the
        // bytes and reports the fault.
        if (end != nullptr && end > data + at && end[-1] == '\r') {
          const size_t stop = static_cast<size_t>(end - data);
          const std::string_view line(data + at, stop - 1 - at);
          at = stop + 1;
          EndLine(line);
        } else if (TakeLine(data, size, at)) {
          EndLine(line_);
        }
        break;
      }
      case State::kBody: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(body_left_, size - at));
        if (to_sink_) sink_->Bytes(data + at, n);
        at += n;
        body_left_ -= n;
        if (body_left_ == 0) state_ = State::kBodyEnd;
        break;
      }
      case State::kBodyEnd:
        // Matched one byte per pass against body_end_seen_, so the CR LF may straddle two pieces.
        if (data[at++] != "\r\n"[body_end_seen_]) {
          Fail("a reply string not followed by a line end");
        } else if (++body_end_seen_ == 2) {
          EndValue();
        }
        break;
      case State::kDone:
        break;
    }
  }
  return at;
}

bool ArrayReplyParser::TakeLine(const char* data, size_t size, size_t& at) {
  // Without a "\n" the rest of the piece is kept in line_; a CR at a piece's end is checked only
  // once its LF arrives.
  const char* end = static_cast<const char*>(std::memchr(data + at, '\n', size - at));
  const size_t stop = end != nullptr ? static_cast<size_t>(end - data) : size;
  line_.append(data + at, stop - at);
  at = end != nullptr ? stop + 1 : size;
  if (end == nullptr) return false;
  if (line_.empty() || line_.back() != '\r') {
    Fail("a reply line not ended by CR LF");
    return false;
  }
  line_.pop_back();
  return true;
}

bool ArrayReplyParser::ParseLength(std::string_view line, int64_t& length) {
  // Skips the type byte and one optional minus. At most 18 digits keeps the value under 10^18,
  // inside int64_t. E.g. "$-1" gives -1, while "$-" fails.
  const size_t first = line.size() > 1 && line[1] == '-' ? 2 : 1;
  const size_t digits = line.size() - first;
  if (digits == 0 || digits > 18) {
    Fail("a malformed length in a reply");
    return false;
  }
  int64_t value = 0;
  for (size_t i = first; i < line.size(); ++i) {
    const char c = line[i];
    if (c < '0' || c > '9') {
      Fail("a malformed length in a reply");
      return false;
    }
    value = value * 10 + (c - '0');
  }
  length = first == 2 ? -value : value;
  return true;
}

void ArrayReplyParser::EndValue() {
  line_.clear();
  state_ = --values_left_ == 0 ? State::kDone : State::kLine;
}

void ArrayReplyParser::StartBody(uint64_t size, bool to_sink) {
  to_sink_ = to_sink;
  body_left_ = size;
  body_end_seen_ = 0;
  line_.clear();
  // An empty body goes straight to its CR LF.
  state_ = body_left_ > 0 ? State::kBody : State::kBodyEnd;
}

void ArrayReplyParser::EndLine(std::string_view line) {
  if (line.empty()) return Fail("an empty reply line");
  if (top_) {
    top_ = false;
    return EndHeader(line[0], line);
  }
  EndArrayValue(line[0], line);
}

void ArrayReplyParser::EndHeader(char type, std::string_view line) {
  const std::string_view text = line.substr(1);
  int64_t length = 0;
  // Non-array replies count as one value. E.g. "*2" sets 3: the header plus two elements, with the
  // header's share taken off by EndValue below.
  values_left_ = 1;
  switch (type) {
    case '*':
    case '$':
      if (!ParseLength(line, length)) return;
      if (length < 0) {
        shape_.type = REDIS_REPLY_NIL;
      } else if (type == '*') {
        shape_.type = REDIS_REPLY_ARRAY;
        shape_.elements = static_cast<uint64_t>(length);
        values_left_ = shape_.elements + 1;  // the array's own line ends below
      } else {
        shape_.type = REDIS_REPLY_STRING;
      }
      shape_.description = DescribeReplyParts(shape_.type, {}, 0, static_cast<uint64_t>(std::max<int64_t>(length, 0)));
      if (shape_.type == REDIS_REPLY_STRING) return StartBody(static_cast<uint64_t>(length), false);
      break;
    case '-':
      shape_.type = REDIS_REPLY_ERROR;
      shape_.error.assign(text);
      shape_.description = DescribeReplyParts(shape_.type, text, 0, 0);
      break;
    case '+':
      shape_.type = REDIS_REPLY_STATUS;
      shape_.description = DescribeReplyParts(shape_.type, text, 0, 0);
      break;
    case ':':
      if (!ParseLength(line, length)) return;
      shape_.type = REDIS_REPLY_INTEGER;
      shape_.description = DescribeReplyParts(shape_.type, {}, length, 0);
      break;
    default:
      return Fail("a reply of an unknown type");
  }
  EndValue();
}

void ArrayReplyParser::EndArrayValue(char type, std::string_view line) {
  // Only top-level values reach the sink, and only until a nested array
  // makes the order of values ambiguous.
  const bool top_level = !nested_;
  int64_t length = 0;
  int odd = 0;
  switch (type) {
    case '$':
      if (!ParseLength(line, length)) return;
      if (length >= 0) {
        // Every top-level value, nil and odd ones included, uses one index, so sink index i is
        // array position i.
        if (top_level) sink_->Begin(index_++, static_cast<uint64_t>(length));
        return StartBody(static_cast<uint64_t>(length), top_level);
      }
      break;
    case '*':
      if (!ParseLength(line, length)) return;
      if (length >= 0) {
        odd = REDIS_REPLY_ARRAY;
        nested_ = true;
        // top_level was taken before nested_ is set, so the nested array itself still uses an
        // index; its own elements are only counted off.
        values_left_ += static_cast<uint64_t>(length);
      }
      break;
    case '+':
      odd = REDIS_REPLY_STATUS;
      break;
    case '-':
      odd = REDIS_REPLY_ERROR;
      break;
    case ':':
      odd = REDIS_REPLY_INTEGER;
      break;
    default:
      return Fail("a reply of an unknown type");
  }
  // Both "$-1" and "*-1" leave odd at 0 and reach the sink as Nil; only the first odd type is kept
  // in the shape.
  if (odd == 0) {  // nil
    if (top_level) sink_->Nil(index_);
  } else if (shape_.odd_value_type == 0) {
    shape_.odd_value_type = odd;
  }
  if (top_level) ++index_;
  EndValue();
}

}  // namespace tavrel_encrypted_index::internal::backing_store
