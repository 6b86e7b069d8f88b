#include "filter/member_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include <utility>

#include "filter/plain_json.h"
#include "filter/plain_run.h"
#include "filter/pruned_document.h"

namespace tavrel {

namespace {

// The bit of MemberReader::lengths_ that a name of `length` bytes sets.
uint64_t LengthBit(size_t length) { return uint64_t{1} << std::min<size_t>(length, 63); }

// The first (up to) 8 bytes of `text`, zero-padded.
uint64_t HeadOf(std::string_view text) {
  uint64_t head = 0;
  std::memcpy(&head, text.data(), std::min<size_t>(text.size(), sizeof head));
  return head;
}

// The length of the well-formed UTF-8 sequence of two to four bytes at `p`
// (before `end`), or 0: the byte ranges the parser accepts, so no overlong
// form, surrogate or code point beyond U+10FFFF.
size_t Utf8Length(const unsigned char* p, const unsigned char* end) {
  const auto in = [&](size_t i, unsigned lo, unsigned hi) {
    return static_cast<size_t>(end - p) > i && p[i] >= lo && p[i] <= hi;
  };
  const unsigned c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  if (c >= 0xE0 && c <= 0xEF) {
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// The value of four hex digits at `p`, or -1.
int Hex4(const char* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The integer of the digits [digits, end) as the parser keeps it: unsigned
// when not negative, signed when negative ("-0" too); false when it does not
// fit either (the parser then keeps the number's double).
bool IntegerOf(const char* digits, const char* end, bool negative, Json& out) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t magnitude = 0;
  for (const char* p = digits; p != end; ++p) {
    const auto digit = static_cast<uint64_t>(*p - '0');
    if (magnitude > (kMax - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) {
    out = magnitude;
    return true;
  }
  constexpr uint64_t kLowest = uint64_t{1} << 63;  // the magnitude of INT64_MIN
  if (magnitude > kLowest) return false;
  out = magnitude == kLowest ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

MemberReader::MemberReader(const std::vector<std::string>& fields) : fields_(fields), document_(Json::object()) {
  slots_.reserve(fields_.size());
  for (const std::string& field : fields_) {
    slots_.push_back({&document_[field], Json(), field, HeadOf(field)});
    lengths_ |= LengthBit(field.size());
  }
}

const Json* MemberReader::Read(std::string_view text, std::string& error) {
  Clear();
  // A reader of no member only tells whether the text can be read: most
  // texts take the quick plain check.
  scanned_ = (fields_.empty() && PlainJsonValid(text, shape_)) || Scan(text);
  if (scanned_) return &document_;
  unscanned_.assign(text.data(), text.size());
  if (!ParsePrunedDocument(unscanned_, fields_, parsed_, error)) return nullptr;
  return &parsed_;
}

void MemberReader::Clear() {
  for (Slot& slot : slots_) {
    Json& value = *slot.value;
    if (value.is_null()) continue;
    slot.parked = std::move(value);
    value = nullptr;
  }
}

bool MemberReader::Scan(std::string_view text) {
  p_ = text.data();
  end_ = p_ + text.size();
  SkipSpace();
  if (p_ == end_) return false;
  if (!(*p_ == '{' ? TopMembers() : Skip(0))) return false;
  SkipSpace();
  return p_ == end_;
}

template <typename Element>
bool MemberReader::Elements(char close, const Element& element) {
  ++p_;  // the opening byte
  SkipSpace();
  if (p_ != end_ && *p_ == close) {
    ++p_;
    return true;
  }
  while (true) {
    if (p_ == end_ || !element()) return false;
    SkipSpace();
    if (p_ == end_) return false;
    if (*p_ == close) {
      ++p_;
      return true;
    }
    if (*p_ != ',') return false;
    ++p_;
    SkipSpace();
  }
}

bool MemberReader::Colon() {
  SkipSpace();
  if (p_ == end_ || *p_ != ':') return false;
  ++p_;
  SkipSpace();
  return true;
}

bool MemberReader::TopMembers() {
  return Elements('}', [this] {
    if (*p_ != '"') return false;
    const char* key = p_ + 1;
    if (!String(nullptr)) return false;
    Slot* slot = nullptr;
    if (escaped_) {
      const char* after = p_;
      p_ = key - 1;
      key_.clear();
      String(&key_);  // takes the same text again, decoding it
      p_ = after;
      slot = SlotOf(key_);
    } else if (MayBeField(static_cast<size_t>(p_ - 1 - key))) {
      slot = SlotOf(std::string_view(key, static_cast<size_t>(p_ - 1 - key)));
    }
    if (!Colon()) return false;
    return slot != nullptr ? ReadMember(*slot) : Skip(1);
  });
}

bool MemberReader::MayBeField(size_t length) const { return (lengths_ & LengthBit(length)) != 0; }

MemberReader::Slot* MemberReader::SlotOf(std::string_view key) {
  // A filter tests a few fields: a scan comparing lengths and first bytes
  // rejects most keys without a call.
  const uint64_t head = HeadOf(key);
  for (Slot& slot : slots_) {
    if (slot.name.size() != key.size() || slot.head != head) continue;
    if (key.size() <= sizeof head || std::memcmp(key.data() + sizeof head, slot.name.data() + sizeof head,
                                                 key.size() - sizeof head) == 0) {
      return &slot;
    }
  }
  return nullptr;
}

bool MemberReader::ReadMember(Slot& slot) {
  // The member's value of an earlier text lends its storage.
  Json& value = *slot.value;
  if (value.is_null()) value.swap(slot.parked);
  return Build(value, 1);
}

bool MemberReader::Skip(size_t depth) {
  if (p_ == end_) return false;
  switch (*p_) {
    case '{': return SkipObject(depth + 1);
    case '[': return SkipArray(depth + 1);
    case '"': return String(nullptr);
    case 't': return Literal("true");
    case 'f': return Literal("false");
    case 'n': return Literal("null");
    default: return Number(nullptr);
  }
}

bool MemberReader::SkipObject(size_t depth) {
  if (depth > kMaxJsonDepth) return false;
  return Elements('}', [&] { return *p_ == '"' && String(nullptr) && Colon() && Skip(depth); });
}

bool MemberReader::SkipArray(size_t depth) {
  if (depth > kMaxJsonDepth) return false;
  return Elements(']', [&] { return Skip(depth); });
}

bool MemberReader::Build(Json& out, size_t depth) {
  if (p_ == end_) return false;
  switch (*p_) {
    case '{': return BuildObject(out, depth + 1);
    case '[': return BuildArray(out, depth + 1);
    case '"': {
      if (!out.is_string()) out = std::string();
      std::string& text = out.get_ref<std::string&>();
      text.clear();
      return String(&text);
    }
    case 't': out = true; return Literal("true");
    case 'f': out = false; return Literal("false");
    case 'n': out = nullptr; return Literal("null");
    default: return Number(&out);
  }
}

bool MemberReader::BuildObject(Json& out, size_t depth) {
  if (depth > kMaxJsonDepth) return false;
  out = Json::object();
  std::string key;
  return Elements('}', [&] {
    key.clear();
    // A later repeat of a key replaces it.
    return *p_ == '"' && String(&key) && Colon() && Build(out[key], depth);
  });
}

// Builds over the elements `out` may hold, reusing their storage.
bool MemberReader::BuildArray(Json& out, size_t depth) {
  if (depth > kMaxJsonDepth) return false;
  if (!out.is_array()) out = Json::array();
  Json::array_t& elements = out.get_ref<Json::array_t&>();
  size_t n = 0;
  const bool built = Elements(']', [&] {
    if (n == elements.size()) elements.emplace_back();
    return Build(elements[n++], depth);
  });
  elements.resize(n);
  return built;
}

// From the opening quote at p_ to past the closing one; the decoded text is
// appended to `out` when set.
bool MemberReader::String(std::string* out) {
  escaped_ = false;
  const char* p = p_ + 1;
  const char* run = p;  // the start of bytes taken as they stand
  while (true) {
    p = PlainRunEnd(p, end_);
    if (p == end_) return false;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      if (out != nullptr) out->append(run, p);
      p_ = p + 1;
      return true;
    }
    if (c == '\\') {
      if (out != nullptr) out->append(run, p);
      escaped_ = true;
      if (!Escape(p, out)) return false;
      run = p;
      continue;
    }
    if (c < 0x20) return false;
    const size_t length = Utf8Length(reinterpret_cast<const unsigned char*>(p),
                                     reinterpret_cast<const unsigned char*>(end_));
    if (length == 0) return false;
    p += length;
  }
}

// The escape at the backslash at `p`, which moves past it.
bool MemberReader::Escape(const char*& p, std::string* out) const {
  if (end_ - p < 2) return false;
  const char kind = p[1];
  p += 2;
  if (kind == 'u') return Unicode(p, out);
  static constexpr std::string_view kKinds = "\"\\/bfnrt";
  static constexpr std::string_view kPlain = "\"\\/\b\f\n\r\t";
  const size_t at = kKinds.find(kind);
  if (at == std::string_view::npos) return false;
  if (out != nullptr) *out += kPlain[at];
  return true;
}

// The code point of "\\uXXXX" (or of a surrogate pair of them) whose hex
// digits start at `p`, which moves past it.
bool MemberReader::Unicode(const char*& p, std::string* out) const {
  if (end_ - p < 4) return false;
  int code = Hex4(p);
  if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;  // a low surrogate first
  p += 4;
  if (code >= 0xD800 && code <= 0xDBFF) {  // a high surrogate: its low one must follow
    if (end_ - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
    const int low = Hex4(p + 2);
    if (low < 0xDC00 || low > 0xDFFF) return false;
    p += 6;
    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out != nullptr) AppendUtf8(*out, static_cast<uint32_t>(code));
  return true;
}

// A number at p_ in the strict grammar; its value, when `out` is set, is
// the one the parser keeps: an integer that fits 64 bits as an integer,
// anything else as the nearest double (from_chars and the parser's strtod
// both round correctly). The parser refuses a number beyond a double's
// range even where nothing keeps it, so a number that could be is
// converted when skipped too, and one that is (or one from_chars does not
// take, such as an underflow) is left to the parser.
bool MemberReader::Number(Json* out) {
  const char* start = p_;
  const bool negative = *start == '-';
  const char* digits_end = Digits(start + (negative ? 1 : 0), true);
  if (digits_end == nullptr) return false;
  const char* p = digits_end;
  if (p != end_ && *p == '.') {
    p = Digits(p + 1, false);
    if (p == nullptr) return false;
  }
  const bool exponent = p != end_ && (*p == 'e' || *p == 'E');
  if (exponent) {
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    p = Digits(p, false);
    if (p == nullptr) return false;
  }
  p_ = p;
  // Below 10^300 without an exponent: well inside a double's range.
  const bool in_range = !exponent && digits_end - start < 300;
  if (out == nullptr && in_range) return true;
  Json kept;
  Json& value = out != nullptr ? *out : kept;
  if (digits_end == p && IntegerOf(start + (negative ? 1 : 0), p, negative, value)) return true;
  double number = 0;
  const auto [stop, error] = std::from_chars(start, p, number);
  if (error != std::errc() || stop != p || !std::isfinite(number)) return false;
  value = number;
  return true;
}

// The end of one or more digits from `p`, or null when there is none; an
// integer part (`integer`) that starts with 0 ends there.
const char* MemberReader::Digits(const char* p, bool integer) const {
  if (p == end_ || !IsDigit(*p)) return nullptr;
  if (integer && *p == '0') return p + 1;
  while (p != end_ && IsDigit(*p)) ++p;
  return p;
}

bool MemberReader::Literal(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
  p_ += word.size();
  return true;
}

void MemberReader::SkipSpace() {
  while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

}  // namespace tavrel
