// The quick check of plain JSON texts: it says yes to the plain texts the
// parser takes (so most metadata skips the full reading) and never to a
// text the parser refuses; texts outside the plain form, valid or not, get
// no yes. Every form of the check (byte by byte, 64 bytes at a time, the one
// chosen for this CPU) answers the same, whatever texts it read before
// (a form may remember the order of an earlier text's tokens); random edits
// of plain texts are checked against the parser and against the
// byte-by-byte form.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "filter/plain_json.h"

namespace plain_json_test {

using tavrel::Json;
using tavrel::PlainJsonCheck;
using tavrel::PlainShapeMemo;

struct Form {
  const char* name;
  PlainJsonCheck check;  // null: this CPU lacks it
};

void PrintTo(const Form& form, std::ostream* out) { *out << form.name; }

bool Chosen(std::string_view text, PlainShapeMemo& memo) { return tavrel::PlainJsonValid(text, memo); }

class PlainJsonValid : public testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    if (GetParam().check == nullptr) GTEST_SKIP() << GetParam().name << " is not run by this CPU";
  }
  // With nothing remembered.
  bool Valid(std::string_view text) const {
    PlainShapeMemo fresh;
    return GetParam().check(text, fresh);
  }
  // Remembering what the calls before remembered.
  bool ValidAfterOthers(std::string_view text) { return GetParam().check(text, memo_); }

  PlainShapeMemo memo_;
};

bool Portable(std::string_view text) {
  PlainShapeMemo fresh;
  return tavrel::PortablePlainJsonCheck()(text, fresh);
}

std::string Nested(size_t levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

bool ParserTakes(const std::string& text) {
  try {
    const Json parsed = Json::parse(text);
    return !parsed.is_discarded();
  } catch (const Json::exception&) {
    return false;
  }
}

TEST_P(PlainJsonValid, SaysYesOnlyToPlainTextsTheParserTakes) {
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
      {"[\"" + std::string(150, 'x') + "\", " + std::string(100, '7') + ".5, \"\", {\"" + std::string(70, 'k') + "\": []}]",
       true},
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
      {"{\"a\": \"x\ty\"}", false},
      {"{\"a\": \"x\ry\"}", false},
      {"{\"a\": 1\x7f}", false},
      {"{\"a\": 1\x01}", false},
      {R"({"a": 1:})", false},
      {R"({"a": 1"b"})", false},
      {R"({"a" "b": 1})", false},
      {R"({"a": {}, "b"})", false},
      {R"({"a": 1, })", false},
      {R"({"a": []]})", false},
      {R"(["a": 1])", false},
      {R"([1, "a": 2])", false},
      {R"([{"a": 1}, "b": 2])", false},
      {R"("a": 1)", false},
      {R"(1, 2)", false},
      {R"({"a": "x"} ")", false},
      {R"("x" "y")", false},
      {R"(1 2)", false},
      {R"(true false)", false},
      {R"([nul])", false},
      {R"(-01)", false},
      {R"(0.1.2)", false},
      {R"(1-2)", false},
      {"[" + std::string(200, 'x') + "]", false},
      {"[\"" + std::string(200, 'x') + "]", false},
      {std::string("{\"a\": 1}\0", 9), false},
      {std::string("{\"a\": \"\0\"}", 10), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Valid(c.text), c.plain) << c.text;
    EXPECT_EQ(ValidAfterOthers(c.text), c.plain) << c.text;
    if (c.plain) {
      EXPECT_TRUE(ParserTakes(c.text)) << c.text;
    }
    // Whitespace around a text changes no answer; it moves every byte
    // across the 64-byte blocks the wide form reads.
    for (size_t shift = 1; shift <= 70; ++shift) {
      const std::string before = std::string(shift, shift % 2 == 0 ? ' ' : '\n') + c.text;
      const std::string after = c.text + std::string(shift, shift % 3 == 0 ? '\t' : ' ');
      ASSERT_EQ(ValidAfterOthers(before), c.plain) << shift << " before " << c.text;
      ASSERT_EQ(ValidAfterOthers(after), c.plain) << shift << " after " << c.text;
    }
  }
}

// Whatever the edit of a plain text, short or several blocks long, a yes is
// a text the parser takes, every form answers as the byte-by-byte one, and
// both answers occur.
TEST_P(PlainJsonValid, EditedPlainTextsNeverGetAYesTheParserRefuses) {
  const std::vector<std::string> seeds = {
      R"({"bucket": 37, "price": 61.25, "tag": "tag-3", "tags": ["a", "k", "q"], "note": "item metadata"})",
      R"([{"a": [true, false, null, -0.5]}, "long enough to take whole steps", {}, [[]]])",
      R"({"id": "item-000123", "bucket": 907, "price": 12.5, "tags": ["red", "green", "blue"], "nested": )"
      R"({"a": [1, 2, {"b": null}], "c": "a string that runs across the next block boundary"}, "ok": true, )"
      R"("n": -1234567.0625, "e": [], "o": {}})",
      "[" + std::string(120, ' ') + "\"" + std::string(130, 'q') + "\"," + std::string(60, '\n') + "12345678901234.5]",
  };
  const std::string alphabet = std::string("{}[]\":,\\ \n\r\t019-+.eEtruefalsn\x7f") + std::string("\x00\x1f\x80\xc3", 4);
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
    const bool plain = ValidAfterOthers(text);
    (plain ? yes : no) += 1;
    if (plain && !ParserTakes(text)) {
      ADD_FAILURE() << "a yes for a text the parser refuses: " << text;
      return;
    }
    if (plain != Portable(text)) {
      ADD_FAILURE() << "answers " << plain << " where the byte-by-byte form does not: " << text;
      return;
    }
  }
  EXPECT_GT(yes, 0u);
  EXPECT_GT(no, 0u);
}

// A text read after a plain one whose tokens came in the same order, or
// nearly, is still checked whole: a number, a literal, a string's bytes, a
// string left open, one token more, a string where a scalar was.
TEST_P(PlainJsonValid, ATextAfterOneOfTheSameOrderIsStillCheckedWhole) {
  struct Case {
    std::string before;  // read first, plain
    std::string text;
    bool plain;
  };
  const std::string primer = R"({"a": 10, "b": "xy", "c": [true, -2.5]})";
  const std::vector<Case> cases = {
      {primer, R"({"abc": 123456, "": "", "c": [false, 0]})", true},
      {primer, R"({"a": 01, "b": "xy", "c": [true, -2.5]})", false},
      {primer, R"({"a": 1x, "b": "xy", "c": [true, -2.5]})", false},
      {primer, R"({"a": -, "b": "xy", "c": [true, -2.5]})", false},
      {primer, R"({"a": 1., "b": "xy", "c": [true, -2.5]})", false},
      {primer, R"({"a": 1e5, "b": "xy", "c": [true, -2.5]})", false},
      {primer, R"({"a": 10, "b": "xy", "c": [tru, -2.5]})", false},
      {primer, R"({"a": 10, "b": "xy", "c": [truex, -2.5]})", false},
      {primer, R"({"a": 10, "b": "xy", "c": [nope, -2.5]})", false},
      {primer, R"({"a": 10, "b": "xy", "c": [true, --2.5]})", false},
      {primer, "{\"a\": 10, \"b\": \"x\ty\", \"c\": [true, -2.5]}", false},
      {primer, "{\"a\": 10, \"b\": \"x\\\\y\", \"c\": [true, -2.5]}", false},
      {primer, "{\"a\": 10, \"b\": \"x\x80y\", \"c\": [true, -2.5]}", false},
      {primer, "{\"a\": 10, \"b\": \"x\x01y\", \"c\": [true, -2.5]}", false},
      {primer, "{\"a\": 10, \"b\": \"xy\", \"c\": [true, -2.5]}\x01", false},
      {R"("abc")", R"("abc)", false},
      {"[1]", "[1] 2", false},
      {R"("a")", R"("a" 1)", false},
      {R"({"a": 1})", R"({1 : "a"})", false},
      {"[1, 2]", " [3,4] ", true},
  };
  for (const Case& c : cases) {
    PlainShapeMemo memo;
    ASSERT_TRUE(GetParam().check(c.before, memo)) << c.before;
    EXPECT_EQ(GetParam().check(c.text, memo), c.plain) << c.before << " then " << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, PlainJsonValid,
                         testing::Values(Form{"Portable", tavrel::PortablePlainJsonCheck()}, Form{"Avx2", tavrel::Avx2PlainJsonCheck()},
                                         Form{"Avx512", tavrel::Avx512PlainJsonCheck()}, Form{"Chosen", &Chosen}),
                         [](const testing::TestParamInfo<Form>& info) { return std::string(info.param.name); });

}  // namespace plain_json_test
