// A quick yes to "is this text one JSON value?" for texts in the plain form
// most metadata takes: ASCII strings without escapes, numbers without an
// exponent, a few levels of nesting. It answers only yes or "not known":
// a text outside that form, valid or not, is left to a full reading.
//
// Threading: reentrant; a PlainShapeMemo is one thread's.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrel {

// The order of the tokens of the last text of up to 64 tokens that a check
// read whole and found plain: brackets, separators, strings and scalars
// (numbers and literals), bit j of each set for token j. A later text
// whose tokens come in the same order needs its strings and scalars
// checked, not the grammar again. Empty (no tokens) at first.
struct PlainShapeMemo {
  uint64_t tokens = 0;
  // '{', '}', '[', ']', ':', ',', strings; the other tokens are scalars
  uint64_t kinds[7] = {};
};

// True when `text` is one JSON value that the JSON library's strict parser
// takes and that holds only: strings of printable ASCII without '\' and
// control bytes, numbers without an exponent whose integer part has fewer
// than 300 characters, the literals, and objects and arrays nested at most
// 64 deep, with JSON whitespace anywhere the grammar allows it. False says
// nothing: the text may be valid in another form, or not JSON. `memo`:
// what the calls before on this thread remembered (a form of the check may
// use and renew it; the answer never depends on it).
bool PlainJsonValid(std::string_view text, PlainShapeMemo& memo);

// The forms of the check PlainJsonValid chooses from (the fastest the CPU
// runs), each giving the same answers; for tests and benchmarks.
using PlainJsonCheck = bool (*)(std::string_view text, PlainShapeMemo& memo);
// Byte by byte, on any CPU.
PlainJsonCheck PortablePlainJsonCheck();
// Bytes classified 64 at a time with AVX2; null where the CPU lacks it.
PlainJsonCheck Avx2PlainJsonCheck();
// The same with AVX-512 (F and BW), remembering the shape of texts (BMI2);
// null where the CPU lacks them.
PlainJsonCheck Avx512PlainJsonCheck();

}  // namespace tavrel
