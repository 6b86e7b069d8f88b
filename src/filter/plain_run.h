// The run of bytes a JSON string holds as they stand (printable ASCII but
// '"' and '\\'), found sixteen bytes a step where the text has them; and the
// numbers and literals the quick plain check takes.
//
// Threading: reentrant.
#pragma once

#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrel {

// Bytes a string holds as they stand: printable ASCII but '"' and '\'.
inline bool IsPlain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// A digit as JSON numbers spell them (ASCII only, whatever the locale).
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first byte from `p` on (before `end`) that ends a run of plain string
// bytes (below 0x20, '"', '\' or from 0x80 on), or `end`; sixteen bytes a
// step where the text has them.
inline const char* PlainRunEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: bytes from 0x80 on are below the space too.
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                       _mm_cmplt_epi8(bytes, space));
    const int mask = _mm_movemask_epi8(stops);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end && IsPlain(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The deepest nesting of objects and arrays the plain form holds.
constexpr size_t kPlainDepth = 64;

// The longest integer part (sign included) a plain number may have: well
// inside a double's range, so the parser takes every such number.
constexpr std::ptrdiff_t kPlainIntegerChars = 300;

// Past the number -?(0|[1-9][0-9]*)(.[0-9]+)? at `p` (before `end`), its
// integer part shorter than kPlainIntegerChars; null when there is none.
// What follows is not looked at (an exponent is the caller's to refuse).
inline const char* PlainNumberEnd(const char* p, const char* end) {
  const char* start = p;
  if (p != end && *p == '-') ++p;
  if (p == end || !IsDigit(*p)) return nullptr;
  if (*p == '0') {
    ++p;
  } else {
    while (p != end && IsDigit(*p)) ++p;
  }
  if (p - start >= kPlainIntegerChars) return nullptr;
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !IsDigit(*p)) return nullptr;
    while (p != end && IsDigit(*p)) ++p;
  }
  return p;
}

// Past `word` at `p` (before `end`), or null when the text differs there.
inline const char* PlainWordEnd(const char* p, const char* end, std::string_view word) {
  if (end - p < static_cast<std::ptrdiff_t>(word.size()) || std::string_view(p, word.size()) != word) return nullptr;
  return p + word.size();
}

// Past the number or literal at `p` (p before `end`), or null.
inline const char* PlainScalarEnd(const char* p, const char* end) {
  switch (*p) {
    case 't': return PlainWordEnd(p, end, "true");
    case 'f': return PlainWordEnd(p, end, "false");
    case 'n': return PlainWordEnd(p, end, "null");
    default: return PlainNumberEnd(p, end);
  }
}

}  // namespace tavrel
