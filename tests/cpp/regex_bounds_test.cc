// "$regex" work bounded per search: ordinary patterns pass over any number
// of values, runaway ones fail with the limit message; matches start at
// every position, between a CR and an LF too; and a pattern that does not
// compile refuses the filter before any document is tested.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "testing/log_capture.h"

namespace tavrel {
namespace regex_bounds_test {

using testing::LogCapture;

Json RegexFilter(const std::string& pattern) { return ParseFilter(Json{{"s", {{"$regex", pattern}}}}.dump()); }

// ---- ordinary patterns over a million values -----------------------------------

struct OrdinaryCase {
  std::string label;
  std::string pattern;  // the same text in PCRE2 and ECMAScript syntax
};
void PrintTo(const OrdinaryCase& c, std::ostream* os) { *os << c.label; }

class OrdinaryPatterns : public ::testing::TestWithParam<OrdinaryCase> {};

// A million values of 300 random letters (with spaces and digits), each
// searched by one matcher: every search stays within its own budget however
// many come before it, and a sample of the answers equals std::regex's,
// an independent ECMAScript matcher.
TEST_P(OrdinaryPatterns, PassOverAMillionValues) {
  constexpr size_t kValues = 1'000'000;
  constexpr size_t kChecked = 2000;  // values also searched by std::regex
  const OrdinaryCase& c = GetParam();
  const FilterMatcher matcher(RegexFilter(c.pattern));
  const std::regex reference(c.pattern, std::regex::ECMAScript);
  uint64_t state = 11;  // splitmix64: cheap enough for 300 million characters
  const auto next = [&state] {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  Json document{{"s", std::string(300, 'a')}};
  std::string& value = document["s"].get_ref<std::string&>();
  RegexScratch scratch;
  size_t matched = 0;
  for (size_t i = 0; i < kValues; ++i) {
    for (size_t at = 0; at < value.size(); at += 6) {
      uint64_t bits = next();
      for (size_t j = at; j < at + 6 && j < value.size(); ++j, bits >>= 10) {
        const int k = static_cast<int>((bits & 1023) % 30);
        value[j] = k < 26 ? static_cast<char>('a' + k) : (k < 28 ? ' ' : static_cast<char>('0' + k - 28));
      }
    }
    const bool found = matcher.Matches(document, scratch);  // throws on a spent budget
    matched += found;
    if (i < kChecked) {
      ASSERT_EQ(found, std::regex_search(value, reference)) << value;
    }
  }
  EXPECT_GT(matched, 0u);
  EXPECT_LT(matched, kValues);
}

INSTANTIATE_TEST_SUITE_P(Filter, OrdinaryPatterns,
                         ::testing::Values(OrdinaryCase{"suffix_after_a_word", "[a-z]+ing"},
                                           OrdinaryCase{"two_words", "\\b[a-z]{3} [a-z]{2,4}\\b"},
                                           OrdinaryCase{"digits_inside", "[a-z]\\d\\d[a-z]"},
                                           OrdinaryCase{"alternatives_at_the_end", "(ab|cd|ef)\\w*$"}),
                         [](const ::testing::TestParamInfo<OrdinaryCase>& info) { return info.param.label; });

// ---- runaway patterns ----------------------------------------------------------

struct RunawayCase {
  std::string label;
  std::string pattern;
  std::string subject;
};
void PrintTo(const RunawayCase& c, std::ostream* os) { *os << c.label; }

class RunawayPatterns : public ::testing::TestWithParam<RunawayCase> {};

// Each fails with the limit message, logged once as one line, after the
// budget of its one value (scripts/regex_budget_trial.py times them).
TEST_P(RunawayPatterns, FailWithTheLimitMessage) {
  const RunawayCase& c = GetParam();
  const FilterMatcher matcher(RegexFilter(c.pattern));
  const std::vector<std::string> texts(64, Json{{"s", c.subject}}.dump());
  LogCapture log;
  try {
    MatchingPositions(matcher, texts);
    ADD_FAILURE() << "no limit error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "Regex pattern exceeded the match limits: " + c.pattern + "\nError: match limit exceeded");
    EXPECT_EQ(log.Messages("CRITICAL"), std::vector<std::string>{"Regex pattern exceeded the match limits: " +
                                                                 c.pattern + "\\nError: match limit exceeded"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Filter, RunawayPatterns,
    ::testing::Values(RunawayCase{"counted_optional_group", "(?:a?){0,1000}\\d", std::string(101, 'a')},
                      RunawayCase{"nested_repeats", "^(a+)+$", std::string(40, 'a') + "b"},
                      RunawayCase{"overlapping_alternatives", "^(a|aa)+$", std::string(60, 'a') + "b"},
                      RunawayCase{"optional_inside_repeat", "^(a|a?)+$", std::string(40, 'a') + "b"},
                      RunawayCase{"lookahead_from_every_start", "(?=a*c)", std::string(200000, 'a')},
                      RunawayCase{"lookbehind_and_lookahead", "(?<=a)(?=a*c)", std::string(200000, 'a')},
                      RunawayCase{"lazy_scan_without_literal", "(?:a|b)*?(?=x)", std::string(100000, 'b')}),
    [](const ::testing::TestParamInfo<RunawayCase>& info) { return info.param.label; });

// ---- where a match may start -----------------------------------------------------

struct StartCase {
  std::string pattern;
  std::string subject;
  bool matches;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << Json(c.pattern).dump() << " on " << Json(c.subject).dump(); }

class MatchStarts : public ::testing::TestWithParam<StartCase> {};

// A match may start between a CR and its LF; '.' still matches neither, and
// leading option verbs still work. Each subject is searched short (the
// compiled matcher) and, unless the pattern is anchored, padded in front
// past that matcher's length (the metered one).
TEST_P(MatchStarts, AtEveryPosition) {
  const StartCase& c = GetParam();
  const Json filter = RegexFilter(c.pattern);
  EXPECT_EQ(MatchesFilter(filter, Json{{"s", c.subject}}), c.matches);
  if (c.pattern.find('^') != std::string::npos) return;
  EXPECT_EQ(MatchesFilter(filter, Json{{"s", std::string(4000, '-') + c.subject}}), c.matches);
}

INSTANTIATE_TEST_SUITE_P(Filter, MatchStarts,
                         ::testing::Values(StartCase{"\\sy", "x\r\ny", true}, StartCase{"\\s$", "x\r\n", true},
                                           StartCase{"\\W$", "x\r\n", true}, StartCase{"[\\s\\S]$", "x\r\n", true},
                                           StartCase{"\\ny", "x\r\ny", true}, StartCase{"\\r\\n$", "x\r\n", true},
                                           StartCase{"x.y", "x\r\ny", false}, StartCase{"x.y", "x\ry", false},
                                           StartCase{"^y", "x\r\ny", false}, StartCase{"(*UCP)^\\w$", "\u00e9", true},
                                           StartCase{"^\\w$", "\u00e9", false}, StartCase{"(*UCP)\\w", "\u00e9", true}));

// ---- patterns that do not compile ----------------------------------------------------

struct InvalidCase {
  std::string filter;
  std::string message;
};
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.filter; }

class InvalidPatterns : public ::testing::TestWithParam<InvalidCase> {};

// Refused when the matcher is built, whether or not any value would reach
// the pattern; offsets count in the pattern as written.
TEST_P(InvalidPatterns, RefuseTheFilterUpFront) {
  const InvalidCase& c = GetParam();
  const Json filter = ParseFilter(c.filter);
  LogCapture log;
  try {
    CheckRegexPatterns(filter);
    ADD_FAILURE() << "not refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
  ASSERT_EQ(log.Messages("CRITICAL").size(), 1u);
  try {
    const FilterMatcher matcher(filter);
    ADD_FAILURE() << "not refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Filter, InvalidPatterns,
    ::testing::Values(
        InvalidCase{R"({"s": {"$regex": "("}})", "Invalid regex pattern: (\nError: missing closing parenthesis at offset 1"},
        InvalidCase{R"({"$and": [{"a": 1}, {"s": {"$regex": "("}}]})",
                    "Invalid regex pattern: (\nError: missing closing parenthesis at offset 1"},
        InvalidCase{R"({"$or": [{"a": 1}, {"$not": {"s": {"$regex": "ab["}}}]})",
                    "Invalid regex pattern: ab[\nError: missing terminating ] for character class at offset 3"},
        InvalidCase{R"j({"$not": {"s": {"$regex": "a)"}}})j",
                    "Invalid regex pattern: a)\nError: unmatched closing parenthesis at offset 1"},
        InvalidCase{R"({"$nor": [{"s": {"$gt": 1, "$regex": "(*UCP)("}}]})",
                    "Invalid regex pattern: (*UCP)(\nError: missing closing parenthesis at offset 7"},
        // A leading quantifier has nothing to repeat, also when it could be
        // read as making a quantifier before it possessive or lazy.
        InvalidCase{R"({"s": {"$regex": "+1"}})",
                    "Invalid regex pattern: +1\nError: quantifier does not follow a repeatable item at offset 0"},
        InvalidCase{R"({"s": {"$regex": "?a"}})",
                    "Invalid regex pattern: ?a\nError: quantifier does not follow a repeatable item at offset 0"},
        InvalidCase{R"({"s": {"$regex": "(*UCP)+a"}})",
                    "Invalid regex pattern: (*UCP)+a\nError: quantifier does not follow a repeatable item at offset 6"},
        InvalidCase{R"({"s": {"$regex": "{2}a"}})",
                    "Invalid regex pattern: {2}a\nError: quantifier does not follow a repeatable item at offset 2"}));

// A "$regex" key that evaluation reads as a field, not an operator, holds a
// value, not a pattern: nothing to refuse.
TEST(InvalidPatternsTest, OnlyOperandsArePatterns) {
  const Json filter = ParseFilter(R"({"$not": {"$regex": "("}})");
  EXPECT_NO_THROW(CheckRegexPatterns(filter));
  EXPECT_TRUE(MatchesFilter(filter, Json::object()));
  EXPECT_FALSE(MatchesFilter(filter, Json{{"$regex", "("}}));
}

}  // namespace regex_bounds_test
}  // namespace tavrel
