// A JSON string as Python's json module writes it by default (ensure_ascii):
// printable ASCII as it stands, the two-character escapes for quote,
// backslash, \b \f \n \r \t, every other character as \uXXXX in lower-case
// hex, and characters beyond the basic plane as a surrogate pair. No
// interpreter types, so that it can be tested apart from one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrel::python {

namespace json_ascii_detail {

inline void AppendUnitEscape(std::string& out, uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                          kHex[unit & 0xF]};
  out.append(escape, sizeof escape);
}

}  // namespace json_ascii_detail

// Appends the quoted string of `count` code points (of any code unit width).
template <typename CodePoint>
void AppendAsciiJsonString(std::string& out, const CodePoint* text, size_t count) {
  out += '"';
  for (size_t i = 0; i < count; ++i) {
    const uint32_t c = static_cast<uint32_t>(text[i]);
    if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x10000) {
          json_ascii_detail::AppendUnitEscape(out, 0xD800 | ((c - 0x10000) >> 10));
          json_ascii_detail::AppendUnitEscape(out, 0xDC00 | ((c - 0x10000) & 0x3FF));
        } else {
          json_ascii_detail::AppendUnitEscape(out, c);
        }
    }
  }
  out += '"';
}

}  // namespace tavrel::python
