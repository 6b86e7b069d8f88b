// The AVX-512 form of the plain check: each 64 bytes of a text classified
// in one register (the last part block read with the bytes past the text
// masked off, as spaces), the rest as plain_blocks.h says. A text of up to
// kShapeBlocks blocks and 64 tokens whose tokens come in the order of the
// memo's is taken without the grammar (its strings and scalars are still
// checked); one whose order differs renews the memo when it is plain.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "filter/plain_json.h"
// Included before the instruction set widens below: their inline functions
// keep the baseline instructions whichever copy the linker keeps.
#include "filter/plain_blocks.h"
#include "filter/plain_run.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,bmi2,popcnt")

namespace tavrel {
namespace {

inline uint64_t Avx512BytesAre(__m512i bytes, char c) { return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(c)); }

PlainBlockBits Avx512Classify(__m512i bytes) {
  // '[' and ']' differ from '{' and '}' only in bit 0x20.
  const __m512i case_bit = _mm512_set1_epi8(0x20);
  const __m512i folded = _mm512_or_si512(bytes, case_bit);
  PlainBlockBits b;
  b.quotes = Avx512BytesAre(bytes, '"');
  b.controls = Avx512BytesAre(bytes, '\t') | Avx512BytesAre(bytes, '\n') | Avx512BytesAre(bytes, '\r');
  b.space = Avx512BytesAre(bytes, ' ') | b.controls;
  // Signed: bytes from 0x80 on are below the space too.
  const uint64_t low = _mm512_cmplt_epi8_mask(bytes, case_bit);
  b.refused = Avx512BytesAre(bytes, '\\') | (low & ~b.controls);
  b.opens = Avx512BytesAre(folded, '{');
  b.closes = Avx512BytesAre(folded, '}');
  b.braces = Avx512BytesAre(bytes, '{') | Avx512BytesAre(bytes, '}');
  b.colons = Avx512BytesAre(bytes, ':');
  b.commas = Avx512BytesAre(bytes, ',');
  return b;
}

constexpr size_t kShapeBlocks = 4;

// Appends the tokens `t` to `shape`; false when they would take it past 64
// tokens.
inline bool AppendShape(const PlainTokens& t, PlainShapeMemo& shape) {
  const uint64_t count = static_cast<uint64_t>(_mm_popcnt_u64(t.all));
  if (count == 0) return true;
  if (shape.tokens + count > 64) return false;
  const uint64_t kinds[7] = {t.o, t.c, t.a, t.b, t.k, t.m, t.s};
  for (int i = 0; i < 7; ++i) shape.kinds[i] |= _pext_u64(kinds[i], t.all) << shape.tokens;
  shape.tokens += count;
  return true;
}

inline bool SameShape(const PlainShapeMemo& a, const PlainShapeMemo& b) {
  uint64_t differ = a.tokens ^ b.tokens;
  for (int i = 0; i < 7; ++i) differ |= a.kinds[i] ^ b.kinds[i];
  return differ == 0;
}

inline __m512i Avx512Block(const char* p, size_t left) {
  if (left >= kPlainBlock) return _mm512_loadu_si512(p);
  // Bytes past the text are not read (a masked load takes no fault there);
  // they read as spaces.
  return _mm512_mask_loadu_epi8(_mm512_set1_epi8(' '), (uint64_t{1} << left) - 1, p);
}

bool Avx512PlainValid(std::string_view text, PlainShapeMemo& memo) {
  const char* const begin = text.data();
  const size_t size = text.size();
  PlainBlockReader reader(begin + size);
  PlainShapeMemo shape;
  PlainTokens kept[kShapeBlocks];  // the blocks whose grammar waits on the memo
  size_t held = 0;
  bool shaped = size <= kShapeBlocks * kPlainBlock;
  for (size_t at = 0; at < size; at += kPlainBlock) {
    PlainTokens& t = shaped ? kept[held] : kept[0];
    if (!reader.Tokens(Avx512Classify(Avx512Block(begin + at, size - at)), ~uint64_t{0}, t) ||
        !reader.Scalars(t, begin + at)) {
      return false;
    }
    if (shaped && AppendShape(t, shape)) {
      ++held;
      continue;
    }
    if (shaped) {  // too many tokens: the grammar of the blocks held, then of each block as it comes
      shaped = false;
      for (size_t i = 0; i <= held; ++i) {
        if (!reader.Grammar(kept[i])) return false;
      }
    } else if (!reader.Grammar(t)) {
      return false;
    }
  }
  if (!shaped) return reader.Done();
  if (memo.tokens != 0 && SameShape(shape, memo)) return reader.StringsClosed();
  for (size_t i = 0; i < held; ++i) {
    if (!reader.Grammar(kept[i])) return false;
  }
  if (!reader.Done()) return false;
  memo = shape;
  return true;
}

}  // namespace
}  // namespace tavrel

#pragma GCC pop_options

namespace tavrel {

PlainJsonCheck Avx512PlainJsonCheck() {
  const bool runs = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                    __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  return runs ? &Avx512PlainValid : nullptr;
}

}  // namespace tavrel
