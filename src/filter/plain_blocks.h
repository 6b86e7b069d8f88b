// The plain check over a text's bytes classified 64 at a time (by the wide
// kernels, plain_json_avx2.cc and plain_json_avx512.cc). A plain string
// holds no escape, so its bytes are those between a quote and the next: a
// prefix XOR of the quote bits. What is left is tokens: brackets,
// separators, each string's opening quote and the first byte of each
// number or literal. Their order is checked on whole blocks: which kinds
// may follow which, through the tokens right after each token of a set,
// found with one addition over the bytes between tokens. Brackets are
// matched one by one and give each colon and comma its container; numbers
// and literals are read where they lie.
//
// Everything here is inline and is included by the kernels before they
// widen the instruction set, so each out-of-line copy the linker may keep
// uses the baseline instructions.
//
// Threading: reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/plain_run.h"

namespace tavrel {

constexpr size_t kPlainBlock = 64;

// One block's bytes as bit masks, bit i for byte i.
struct PlainBlockBits {
  uint64_t quotes;    // '"'
  uint64_t space;     // ' ', '\t', '\n', '\r'
  uint64_t controls;  // '\t', '\n', '\r': whitespace no string may hold
  uint64_t refused;   // '\', other bytes below 0x20, bytes from 0x80 on
  uint64_t opens;     // '{', '['
  uint64_t closes;    // '}', ']'
  uint64_t braces;    // '{', '}'
  uint64_t colons;    // ':'
  uint64_t commas;    // ','

  // Drops the first `n` bytes (0 < n < 64): byte n becomes byte 0, and the
  // bytes moved in at the top are none of the kinds.
  void DropFirst(int n) {
    for (uint64_t* m : {&quotes, &space, &controls, &refused, &opens, &closes, &braces, &colons, &commas}) *m >>= n;
  }
};

// Bit i: the XOR of bits 0 to i of `x`.
inline uint64_t PlainPrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// A byte that may follow a number or literal in a valid text.
inline bool PlainEndsScalar(char c) {
  return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// One block's tokens by kind, bit i for byte i.
struct PlainTokens {
  uint64_t o, c, a, b, k, m;  // '{', '}', '[', ']', ':', ','
  uint64_t s;                 // each string's opening quote
  uint64_t v;                 // each number's or literal's first byte
  uint64_t all;
  uint64_t object_commas;  // the commas between an object's members
};

// The grammar over a text's tokens, a block at a time.
class PlainBlockGrammar {
 public:
  explicit PlainBlockGrammar(const char* end) : end_(end) {}

  // Brackets matched, and each colon and comma in its container (an
  // object's commas noted in `t`); false when the text is not plain there.
  bool Brackets(PlainTokens& t) {
    t.object_commas = 0;
    uint64_t from = ~uint64_t{0};  // the bytes after the last bracket
    for (uint64_t brackets = t.o | t.c | t.a | t.b; brackets != 0; brackets &= brackets - 1) {
      const uint64_t bit = brackets & (~brackets + 1);
      if (!Context(from & (bit - 1), t)) return false;
      from = ~(bit | (bit - 1));
      const uint64_t object = ((t.o | t.c) & bit) != 0 ? 1 : 0;
      if (((t.o | t.a) & bit) != 0) {
        if (depth_ == kPlainDepth) return false;
        objects_ = (objects_ & ~(uint64_t{1} << depth_)) | (object << depth_);
        ++depth_;
      } else {
        if (depth_ == 0 || ((objects_ >> (depth_ - 1)) & 1) != object) return false;
        --depth_;
      }
    }
    return Context(from, t);
  }

  // The numbers and literals that start at `starts`, byte i of their block
  // at block[i].
  bool Scalars(uint64_t starts, const char* block) const {
    for (; starts != 0; starts &= starts - 1) {
      const char* after = PlainScalarEnd(block + __builtin_ctzll(starts), end_);
      if (after == nullptr || (after != end_ && !PlainEndsScalar(*after))) return false;
    }
    return true;
  }

  // Which kinds of token follow which, after Brackets noted the block's
  // object commas.
  bool Order(const PlainTokens& t) {
    const uint64_t starts = t.o | t.a | t.s | t.v;
    const uint64_t value_ends = t.c | t.b | t.v;
    const uint64_t key1 = After(t.o | t.m, kBraceOrComma, t) & t.s;
    const uint64_t key2 = After(t.o | t.object_commas, kBraceOrObjectComma, t) & t.s;
    const uint64_t refused = (After(t.o, kOpenBrace, t) & ~(t.s | t.c)) |
                             (After(t.a, kOpenBracket, t) & ~(starts | t.b)) |
                             (After(t.k | t.m, kSeparator, t) & ~starts) |
                             (After(value_ends, kValueEnd, t) & ~(t.m | t.c | t.b)) |
                             (After(t.s, kString, t) & ~(t.k | t.m | t.c | t.b)) |
                             (After(t.object_commas, kObjectComma, t) & ~t.s) |
                             (t.k & ~After(key1, kKeyAfterBraceOrComma, t)) |
                             (After(key2, kKeyAfterBraceOrObjectComma, t) & ~t.k);
    if (t.all != 0) {
      const int at = 63 - __builtin_clzll(t.all);
      const auto in = [at](uint64_t set, Carry carry) { return ((set >> at) & 1) << carry; };
      last_ = in(t.o, kOpenBrace) | in(t.a, kOpenBracket) | in(t.k | t.m, kSeparator) |
              in(value_ends, kValueEnd) | in(t.s, kString) | in(t.object_commas, kObjectComma) |
              in(t.o | t.m, kBraceOrComma) | in(t.o | t.object_commas, kBraceOrObjectComma) |
              in(key1, kKeyAfterBraceOrComma) | in(key2, kKeyAfterBraceOrObjectComma) |
              in(value_ends | t.s, kEndsValue);
    }
    return refused == 0;
  }

  // Whether the tokens taken make one whole value.
  bool Done() const { return depth_ == 0 && ((last_ >> kEndsValue) & 1) != 0; }

 private:
  // Token sets the next block must know the last token of the text so far
  // to be in or not: bit n of last_.
  enum Carry : int {
    kOpenBrace, kOpenBracket, kSeparator, kValueEnd, kString, kObjectComma, kBraceOrComma, kBraceOrObjectComma,
    kKeyAfterBraceOrComma, kKeyAfterBraceOrObjectComma, kEndsValue
  };

  // The colons and commas in `span`, whose container is the one open: none
  // outside every container, no colon in an array; an object's commas are
  // noted.
  bool Context(uint64_t span, PlainTokens& t) const {
    if (depth_ == 0) return ((t.k | t.m) & span) == 0;
    if (((objects_ >> (depth_ - 1)) & 1) != 0) {
      t.object_commas |= t.m & span;
      return true;
    }
    return (t.k & span) == 0;
  }

  // The tokens right after a token of `set` (or right after the text's
  // last token before this block, when that is in `carry`'s set).
  uint64_t After(uint64_t set, Carry carry, const PlainTokens& t) const {
    const uint64_t gaps = ~t.all;
    return ((gaps + ((set << 1) | ((last_ >> carry) & 1))) ^ gaps) & t.all;
  }

  const char* const end_;
  uint64_t objects_ = 0;  // bit d: the container at depth d + 1 is an object
  size_t depth_ = 0;
  // Bit n: the text's last token so far is in the set of Carry n. Before
  // the first token, as after a separator: a value must come.
  uint64_t last_ = uint64_t{1} << kSeparator;
};

// A text's state from one classified block to the next.
class PlainBlockReader {
 public:
  explicit PlainBlockReader(const char* end) : grammar_(end) {}

  // The tokens of the block whose bits `here` are the text's (the others:
  // no kind); false when the text is not plain there.
  bool Tokens(const PlainBlockBits& bits, uint64_t here, PlainTokens& t) {
    if (bits.refused != 0) return false;
    // Each string's opening quote and bytes; not its closing quote.
    const uint64_t strings = PlainPrefixXor(bits.quotes) ^ in_string_;
    in_string_ = static_cast<uint64_t>(static_cast<int64_t>(strings) >> 63);
    if ((strings & bits.controls) != 0) return false;
    const uint64_t outside = ~(strings | bits.quotes) & here;
    const uint64_t opens = bits.opens & outside;
    const uint64_t closes = bits.closes & outside;
    t.o = opens & bits.braces;
    t.a = opens & ~bits.braces;
    t.c = closes & bits.braces;
    t.b = closes & ~bits.braces;
    t.k = bits.colons & outside;
    t.m = bits.commas & outside;
    t.s = strings & bits.quotes;
    const uint64_t structural = opens | closes | t.k | t.m;
    const uint64_t scalars = outside & ~(bits.space | bits.opens | bits.closes | bits.colons | bits.commas);
    t.v = scalars & ~((scalars << 1) | scalar_before_);
    scalar_before_ = scalars >> 63;
    t.all = structural | t.s | t.v;
    return true;
  }

  // The numbers and literals of tokens `t`, byte i of their block at
  // block[i].
  bool Scalars(const PlainTokens& t, const char* block) const { return grammar_.Scalars(t.v, block); }

  // The order of tokens `t`, after those of the blocks before.
  bool Grammar(PlainTokens& t) { return grammar_.Brackets(t) && grammar_.Order(t); }

  // All three for the block at `block`.
  bool Take(const PlainBlockBits& bits, uint64_t here, const char* block) {
    PlainTokens t;
    return Tokens(bits, here, t) && Scalars(t, block) && Grammar(t);
  }

  // Whether no string is left open.
  bool StringsClosed() const { return in_string_ == 0; }
  // Whether the blocks taken make one whole value.
  bool Done() const { return StringsClosed() && grammar_.Done(); }

 private:
  PlainBlockGrammar grammar_;
  uint64_t in_string_ = 0;      // all ones: the last block ended inside a string
  uint64_t scalar_before_ = 0;  // 1: the last block ended inside a number or literal
};

}  // namespace tavrel
