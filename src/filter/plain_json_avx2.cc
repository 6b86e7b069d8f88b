// The AVX2 form of the plain check: each 64 bytes of a text classified in
// two halves, the rest as plain_blocks.h says.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "filter/plain_json.h"
// Included before the instruction set widens below: their inline functions
// keep the baseline instructions whichever copy the linker keeps.
#include "filter/plain_blocks.h"
#include "filter/plain_run.h"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace tavrel {
namespace {

inline uint64_t Avx2BitsOf(__m256i low_half, __m256i high_half) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(low_half)) |
         static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(high_half))) << 32;
}

inline uint64_t Avx2BytesAre(__m256i low_half, __m256i high_half, char c) {
  const __m256i wanted = _mm256_set1_epi8(c);
  return Avx2BitsOf(_mm256_cmpeq_epi8(low_half, wanted), _mm256_cmpeq_epi8(high_half, wanted));
}

PlainBlockBits Avx2Classify(const char* p) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  // '[' and ']' differ from '{' and '}' only in bit 0x20.
  const __m256i case_bit = _mm256_set1_epi8(0x20);
  const __m256i lo_folded = _mm256_or_si256(lo, case_bit);
  const __m256i hi_folded = _mm256_or_si256(hi, case_bit);
  PlainBlockBits b;
  b.quotes = Avx2BytesAre(lo, hi, '"');
  b.controls = Avx2BytesAre(lo, hi, '\t') | Avx2BytesAre(lo, hi, '\n') | Avx2BytesAre(lo, hi, '\r');
  b.space = Avx2BytesAre(lo, hi, ' ') | b.controls;
  // Signed: bytes from 0x80 on are below the space too.
  const uint64_t low = Avx2BitsOf(_mm256_cmpgt_epi8(case_bit, lo), _mm256_cmpgt_epi8(case_bit, hi));
  b.refused = Avx2BytesAre(lo, hi, '\\') | (low & ~b.controls);
  b.opens = Avx2BytesAre(lo_folded, hi_folded, '{');
  b.closes = Avx2BytesAre(lo_folded, hi_folded, '}');
  b.braces = Avx2BytesAre(lo, hi, '{') | Avx2BytesAre(lo, hi, '}');
  b.colons = Avx2BytesAre(lo, hi, ':');
  b.commas = Avx2BytesAre(lo, hi, ',');
  return b;
}

bool Avx2PlainValid(std::string_view text, PlainShapeMemo& /*memo*/) {
  const char* const begin = text.data();
  const size_t size = text.size();
  PlainBlockReader reader(begin + size);
  for (size_t at = 0; at < size; at += kPlainBlock) {
    const size_t left = size - at;
    PlainBlockBits bits;
    uint64_t here = ~uint64_t{0};  // the bits of this block's bytes
    if (left >= kPlainBlock) {
      bits = Avx2Classify(begin + at);
    } else if (at != 0) {
      // The last part block: the 64 bytes that end the text, less those the
      // block before took.
      const int taken = static_cast<int>(kPlainBlock - left);
      bits = Avx2Classify(begin + size - kPlainBlock);
      bits.DropFirst(taken);
      here >>= taken;
    } else {
      char padded[kPlainBlock];  // a text shorter than a block, padded with spaces
      std::memset(padded, ' ', kPlainBlock);
      std::memcpy(padded, begin, size);
      bits = Avx2Classify(padded);
    }
    if (!reader.Take(bits, here, begin + at)) return false;
  }
  return reader.Done();
}

}  // namespace
}  // namespace tavrel

#pragma GCC pop_options

namespace tavrel {

PlainJsonCheck Avx2PlainJsonCheck() { return __builtin_cpu_supports("avx2") ? &Avx2PlainValid : nullptr; }

}  // namespace tavrel
