// The run of bytes a JSON string holds as they stand (printable ASCII but
// '"' and '\\'), found sixteen bytes a step where the text has them.
//
// Threading: reentrant.
#pragma once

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

}  // namespace tavrel
