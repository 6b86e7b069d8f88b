/*
 * Checks IsUtf8 against a table of byte strings, each marked valid or invalid with a reason. The
 * cases sit on the edges of each sequence length: the first and last code points of the one- to
 * four-byte forms, overlong forms, surrogates, values above U+10FFFF, a bad lead byte, sequences
 * cut short and bad continuation bytes. The last two cases put a bad byte as the eighth byte of an
 * eight-byte block and right after one.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel {
namespace utf8_test {

// `why` is used only as the failure message, so a failing case names the edge it covers.
struct Utf8Case {
  std::string bytes;
  bool valid;
  const char* why;
};

// The edges of each sequence length, as Python's strict decoder draws them.
TEST(Utf8Test, AcceptsWhatPythonDecodesAndNothingElse) {
  // The NUL case passes an explicit length of 2, because building the string from the literal
  // alone would stop at the NUL and leave it empty.
  const std::vector<Utf8Case> cases = {
      {"", true, "empty"},
      {"plain ascii id", true, "ASCII"},
      {std::string("\x00\x7f", 2), true, "NUL and DEL are ASCII"},
      {"\xc2\x80", true, "U+0080, the first two-byte form"},
      {"\xdf\xbf", true, "U+07FF"},
      {"\xe0\xa0\x80", true, "U+0800, the first three-byte form"},
      {"\xed\x9f\xbf", true, "U+D7FF, below the surrogates"},
      {"\xee\x80\x80", true, "U+E000, above them"},
      {"\xef\xbf\xbf", true, "U+FFFF"},
      {"\xf0\x90\x80\x80", true, "U+10000, the first four-byte form"},
      {"\xf4\x8f\xbf\xbf", true, "U+10FFFF, the last code point"},
      {"abcdefgh\xc3\xa9" "abcdefgh", true, "after and before eight ASCII bytes"},
      {"\x80", false, "a continuation byte alone"},
      {"\xc0\x80", false, "overlong NUL"},
      {"\xc1\xbf", false, "overlong C1 lead"},
      {"\xe0\x9f\xbf", false, "overlong three-byte form"},
      {"\xf0\x8f\xbf\xbf", false, "overlong four-byte form"},
      {"\xed\xa0\x80", false, "U+D800, a surrogate"},
      {"\xed\xbf\xbf", false, "U+DFFF, a surrogate"},
      {"\xf4\x90\x80\x80", false, "above U+10FFFF"},
      {"\xf5\x80\x80\x80", false, "F5 lead"},
      {"\xff\xfe", false, "a raw digest's bytes"},
      {"caf\xc3", false, "cut short at the end"},
      {"\xe2\x82", false, "three-byte form cut short"},
      {"\xe2\x28\xa1", false, "second byte not a continuation"},
      {"\xf0\x90\x28\xbc", false, "third byte not a continuation"},
      {"abcdefg\xff", false, "the eighth byte of a block"},
      {"abcdefgh\x80", false, "right after a block"},
  };
  // EXPECT rather than ASSERT, so one wrong verdict still lets every later case report.
  for (const Utf8Case& c : cases) EXPECT_EQ(IsUtf8(c.bytes), c.valid) << c.why;
}

}  // namespace utf8_test
}  // namespace tavrel
