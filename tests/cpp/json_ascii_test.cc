// JSON strings written as Python's json.dumps writes them (the expected texts
// are its output for the same strings).
#include "python/json_ascii.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::python {
namespace json_ascii_test {

template <typename CodePoint>
std::string Written(const std::vector<CodePoint>& text) {
  std::string out = "prefix:";
  AppendAsciiJsonString(out, text.data(), text.size());
  return out;
}

TEST(JsonAscii, WritesWhatPythonsEncoderWrites) {
  const struct {
    std::u32string text;
    std::string json;
  } cases[] = {
      {U"", R"("")"},
      {U"plain text ~ {}", R"("plain text ~ {}")"},
      {U"a\"b\\c/", R"("a\"b\\c/")"},
      {U"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::u32string{0x00, 0x1F, 0x7F, 0x20, 0xE9, 0x2028, 0xD800}, R"("\u0000\u001f\u007f \u00e9\u2028\ud800")"},
      {std::u32string{0x1D11E, 0x10FFFF, 0x10000}, R"("\ud834\udd1e\udbff\udfff\ud800\udc00")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Written(std::vector<uint32_t>(c.text.begin(), c.text.end())), "prefix:" + c.json);
  }
}

TEST(JsonAscii, NarrowCodeUnitsReadAsTheirCodePoints) {
  // The interpreter keeps a string in 1, 2 or 4 bytes per character.
  EXPECT_EQ(Written(std::vector<uint8_t>{'x', 0xE9, 0xFF, '\n'}), R"(prefix:"x\u00e9\u00ff\n")");
  EXPECT_EQ(Written(std::vector<uint16_t>{'y', 0x2603, 0xFFFF}), R"(prefix:"y\u2603\uffff")");
}

}  // namespace json_ascii_test
}  // namespace tavrel::python
