// The quick check of plain JSON texts: it says yes to the plain texts the
// parser takes (so most metadata skips the full reading) and never to a
// text the parser refuses; texts outside the plain form, valid or not, get
// no yes. Random edits of plain texts are checked against the parser.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "filter/plain_json.h"

namespace plain_json_test {

using tavrel::Json;
using tavrel::PlainJsonValid;

std::string Nested(size_t levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

bool ParserTakes(const std::string& text) {
  try {
    const Json parsed = Json::parse(text);
    return !parsed.is_discarded();
  } catch (const Json::exception&) {
    return false;
  }
}

TEST(PlainJsonValid, SaysYesOnlyToPlainTextsTheParserTakes) {
  struct Case {
    std::string text;
    bool plain;
  };
  const std::vector<Case> cases = {
      {R"({"bucket": 37, "price": 61.25, "tag": "tag-3", "tags": ["a", "k", "q"], "note": "item metadata"})", true},
      {" \t\r\n{ \"a\" : [ ] , \"b\" : { } , \"c\" : [ { } , [ ] ] } \n", true},
      {R"({"a": -0, "b": 0.5, "c": -12.0, "d": 18446744073709551616, "e": "", "": null})", true},
      {R"({"a": true, "b": false, "c": null, "a": [1, "x", {"y": [[]]}]})", true},
      {R"([1, {"a": 1}])", true},
      {R"("a long string of more than sixteen printable bytes ~!@#$%^&*()_+")", true},
      {"7", true},
      {"null", true},
      {Nested(64), true},
      {"{\"z\": " + std::string(299, '9') + "}", true},
      // valid, but not plain: the full reading answers
      {Nested(65), false},
      {"{\"z\": " + std::string(300, '9') + "}", false},
      {R"({"a": 1e5})", false},
      {R"({"a": 1E-2})", false},
      {R"({"a": "q\"x"})", false},
      {R"({"a": "\u00e9"})", false},
      {"{\"a\": \"\xc3\xa9\"}", false},
      {"{\"\xc3\xa9\": 1}", false},
      {"\xef\xbb\xbf{}", false},
      {"{\"a\": \"\x7f\"}", true},
      // not JSON
      {"", false},
      {"   ", false},
      {R"({"a": 01})", false},
      {R"({"a": -})", false},
      {R"({"a": 1.})", false},
      {R"({"a": .5})", false},
      {R"({"a": +1})", false},
      {R"({"a": 1,})", false},
      {R"([1,])", false},
      {R"({,})", false},
      {R"({"a" 1})", false},
      {R"({"a": 1 "b": 2})", false},
      {R"({"a": tru})", false},
      {R"({"a": truex})", false},
      {R"({"a": [1})", false},
      {R"({"a": {"b": 1]})", false},
      {R"({"a": 1}})", false},
      {R"({"a": 1} x)", false},
      {R"({"a": 1} {})", false},
      {R"({"a": "x)", false},
      {R"({a: 1})", false},
      {"{\"a\": \"x\ny\"}", false},
      {std::string("{\"a\": 1}\0", 9), false},
      {std::string("{\"a\": \"\0\"}", 10), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlainJsonValid(c.text), c.plain) << c.text;
    if (c.plain) {
      EXPECT_TRUE(ParserTakes(c.text)) << c.text;
    }
  }
}

// Whatever the edit of a plain text, a yes is a text the parser takes; and
// both answers occur.
TEST(PlainJsonValid, EditedPlainTextsNeverGetAYesTheParserRefuses) {
  const std::vector<std::string> seeds = {
      R"({"bucket": 37, "price": 61.25, "tag": "tag-3", "tags": ["a", "k", "q"], "note": "item metadata"})",
      R"([{"a": [true, false, null, -0.5]}, "long enough to take whole steps", {}, [[]]])",
  };
  const std::string alphabet = std::string("{}[]\":,\\ \n\t019-+.eEtruefalsn") + std::string("\x00\x1f\x80\xc3", 4);
  std::mt19937 random(11);
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  size_t yes = 0;
  size_t no = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[pick(seeds.size())];
    for (size_t e = 0, edits = 1 + pick(2); e < edits && !text.empty(); ++e) {
      const size_t at = pick(text.size());
      switch (pick(3)) {
        case 0: text[at] = alphabet[pick(alphabet.size())]; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), alphabet[pick(alphabet.size())]); break;
        default: text.erase(at, 1); break;
      }
    }
    const bool plain = PlainJsonValid(text);
    (plain ? yes : no) += 1;
    if (plain && !ParserTakes(text)) {
      ADD_FAILURE() << "a yes for a text the parser refuses: " << text;
      return;
    }
  }
  EXPECT_GT(yes, 0u);
  EXPECT_GT(no, 0u);
}

}  // namespace plain_json_test
