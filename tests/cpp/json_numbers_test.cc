// Exact integer comparison in the filter language, and the double bounds
// summaries keep of numbers: integers of either kind compare by value, and
// no number can make a stored range read as the empty range or the
// non-numeric pair, nor leave its list out of a filter it matches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "filter/field_summary.h"
#include "filter/filter.h"
#include "filter/json_numbers.h"
#include "filter/prefilter.h"
#include "filter/summary_upkeep.h"

namespace tavrel {
namespace json_numbers_test {

// Positive infinity, used only as the direction for std::nextafter when the sentinel tests step
// one double outward.
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- comparison ----------------------------------------------------------------

struct CompareCase {
  // Each side is a JSON number text, so the parser decides its kind: a literal with no point or
  // exponent is read as an integer and one with them as a double, and the cases below mix the two
  // on purpose.
  std::string a;
  std::string b;
  int sign;  // of a - b
};
// Gives gtest a readable description of a case, since the struct has no printer of its own.
void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.a << " vs " << c.b; }

class NumberComparison : public ::testing::TestWithParam<CompareCase> {};

// One case checks every route to the same answer: CompareNumbers both ways round (antisymmetry),
// JsonEqual, and each comparison operator of the filter evaluator.
TEST_P(NumberComparison, IsExactBetweenIntegersAndAsDoublesOtherwise) {
  const CompareCase& c = GetParam();
  const Json a = Json::parse(c.a), b = Json::parse(c.b);
  EXPECT_EQ(CompareNumbers(a, b), c.sign) << c.a << " vs " << c.b;
  EXPECT_EQ(CompareNumbers(b, a), -c.sign) << c.b << " vs " << c.a;
  EXPECT_EQ(JsonEqual(a, b), c.sign == 0);
  // The same answers from the evaluator's operators, in every position.
  const Json document{{"x", a}};
  // Builds the filter {"x": {op: operand}} and evaluates it against {"x": a}, so each operator
  // sees a on the document side and b as the operand.
  const auto holds = [&](const char* op, const Json& operand) {
    return MatchesFilter(Json{{"x", {{op, operand}}}}, document);
  };
  EXPECT_EQ(holds("$eq", b), c.sign == 0);
  EXPECT_EQ(holds("$ne", b), c.sign != 0);
  // A one-element "$in" list must agree with "$eq", and "$nin" with "$ne", so that membership uses
  // the same exact rule as equality.
  EXPECT_EQ(holds("$in", Json::array({b})), c.sign == 0);
  EXPECT_EQ(holds("$nin", Json::array({b})), c.sign != 0);
  EXPECT_EQ(holds("$gt", b), c.sign > 0);
  EXPECT_EQ(holds("$gte", b), c.sign >= 0);
  EXPECT_EQ(holds("$lt", b), c.sign < 0);
  EXPECT_EQ(holds("$lte", b), c.sign <= 0);
  // With the field holding an array, "$eq" matches when an element equals the operand, so wrapping
  // a in a one-element array must give the same answer as the bare value.
  EXPECT_EQ(MatchesFilter(Json{{"x", {{"$eq", b}}}}, Json{{"x", Json::array({a})}}), c.sign == 0);
}

// Names are "case" plus the index because gtest parameter names take only letters, digits and
// underscores, and these texts hold minus signs and dots. Example: 9007199254740993 against
// 9007199254740992.0 compares as doubles, and 2^53+1 rounds to 2^53, so the sign is 0; the same
// integer against 9007199254740992 stays exact and gives 1.
INSTANTIATE_TEST_SUITE_P(
    JsonNumbers, NumberComparison,
    ::testing::Values(
        // unsigned against signed: no wrapping
        CompareCase{"18446744073709551615", "-1", 1}, CompareCase{"9223372036854775808", "-9223372036854775808", 1},
        CompareCase{"9223372036854775807", "9223372036854775808", -1},
        CompareCase{"9223372036854775809", "9223372036854775808", 1},
        CompareCase{"-9223372036854775808", "-9223372036854775807", -1}, CompareCase{"0", "-0", 0},
        CompareCase{"5", "-5", 1}, CompareCase{"18446744073709551615", "18446744073709551614", 1},
        // integers beyond 2^53 stay exact against each other
        CompareCase{"9007199254740993", "9007199254740992", 1},
        CompareCase{"-9007199254740993", "-9007199254740992", -1},
        // an integer against a double compares as doubles
        CompareCase{"9007199254740993", "9007199254740992.0", 0}, CompareCase{"18446744073709551615", "1.8446744073709552e19", 0},
        CompareCase{"5", "5.0", 0}, CompareCase{"-0.0", "0", 0}, CompareCase{"-0.0", "0.0", 0},
        CompareCase{"1e308", "18446744073709551615", 1}, CompareCase{"-1e308", "-9223372036854775808", -1},
        // the range sentinels and their neighbours
        CompareCase{"9876543211", "9876543211.0", 0}, CompareCase{"9876543212", "9876543211", 1},
        CompareCase{"-9876543211", "-9876543210", -1}),
    [](const ::testing::TestParamInfo<CompareCase>& info) { return "case" + std::to_string(info.index); });

// Arrays and objects compare member by member under the same number rule, while values of
// different kinds (bool against 1, string against 1) never compare equal.
TEST(JsonNumbersTest, EqualityRecursesWithTheSameRule) {
  EXPECT_FALSE(JsonEqual(Json::parse("[18446744073709551615]"), Json::parse("[-1]")));
  EXPECT_FALSE(JsonEqual(Json::parse(R"({"a": 9223372036854775808})"), Json::parse(R"({"a": -9223372036854775808})")));
  EXPECT_TRUE(JsonEqual(Json::parse(R"([1, 2.0, {"k": [3]}])"), Json::parse(R"([1.0, 2, {"k": [3.0]}])")));
  EXPECT_FALSE(JsonEqual(Json::parse(R"({"a": 1})"), Json::parse(R"({"b": 1})")));
  EXPECT_FALSE(JsonEqual(Json::parse("[1, 2]"), Json::parse("[1]")));
  EXPECT_FALSE(JsonEqual(Json(true), Json(1)));
  EXPECT_FALSE(JsonEqual(Json("1"), Json(1)));
  EXPECT_TRUE(JsonEqual(Json(nullptr), Json(nullptr)));
  // An array operand of "$eq" compares whole elements by the same rule.
  EXPECT_FALSE(MatchesFilter(Json::parse(R"({"x": {"$eq": [-1]}})"), Json::parse(R"({"x": [[18446744073709551615]]})")));
  // -1.0 equals -1, so "$in" holds on the array field and the "$not" around it must fail.
  EXPECT_FALSE(MatchesFilter(Json::parse(R"({"$not": {"x": {"$in": [-1]}}})"), Json::parse(R"({"x": [-1.0]})")));
}

// ---- bounds --------------------------------------------------------------------

struct BoundsCase {
  // The number as JSON text; lo and hi are the nearest doubles at or below and at or above its
  // exact value, and both equal the value when it is representable.
  std::string number;
  double lo;
  double hi;
};
void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.number; }

class NumberBounds : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(NumberBounds, AreTheDoublesAroundTheExactValue) {
  const BoundsCase& c = GetParam();
  // Example: 2^53+1 = 9007199254740993 has no double, and doubles above 2^53 are 2 apart, so it
  // gets [9007199254740992, 9007199254740994]. Just below 2^63 they are 1024 apart, so 2^63-1 gets
  // [9223372036854774784, 2^63], and 2^64-1 gets [2^64-2048, 2^64].
  const DoubleBounds bounds = BoundsOf(Json::parse(c.number));
  EXPECT_EQ(bounds.lo, c.lo) << c.number;
  EXPECT_EQ(bounds.hi, c.hi) << c.number;
}

INSTANTIATE_TEST_SUITE_P(
    JsonNumbers, NumberBounds,
    ::testing::Values(BoundsCase{"9007199254740992", 9007199254740992.0, 9007199254740992.0},
                      BoundsCase{"9007199254740993", 9007199254740992.0, 9007199254740994.0},
                      BoundsCase{"-9007199254740993", -9007199254740994.0, -9007199254740992.0},
                      BoundsCase{"9223372036854775807", 9223372036854774784.0, 9223372036854775808.0},
                      BoundsCase{"9223372036854775808", 9223372036854775808.0, 9223372036854775808.0},
                      BoundsCase{"9223372036854775809", 9223372036854775808.0, 9223372036854777856.0},
                      BoundsCase{"18446744073709551615", 18446744073709549568.0, 18446744073709551616.0},
                      BoundsCase{"-9223372036854775808", -9223372036854775808.0, -9223372036854775808.0},
                      BoundsCase{"-9223372036854775807", -9223372036854775808.0, -9223372036854774784.0},
                      BoundsCase{"-0.0", -0.0, -0.0}, BoundsCase{"1e308", 1e308, 1e308}),
    [](const ::testing::TestParamInfo<BoundsCase>& info) { return "case" + std::to_string(info.index); });

// SummaryBoundsOf takes a (lo, hi) pair and moves a lower end that sits at the low sentinel one
// double down, and an upper end at the high sentinel one double up. The other end keeps its value,
// and values beside the sentinels stay exactly as they are.
TEST(JsonNumbersTest, SummaryBoundsStepPastTheSentinelsOnly) {
  const double below_low = std::nextafter(kRangeSentinelLow, -kInf);
  const double above_high = std::nextafter(kRangeSentinelHigh, kInf);
  const DoubleBounds low = SummaryBoundsOf({kRangeSentinelLow, kRangeSentinelLow});
  EXPECT_EQ(low.lo, below_low);
  EXPECT_EQ(low.hi, kRangeSentinelLow);
  const DoubleBounds high = SummaryBoundsOf({kRangeSentinelHigh, kRangeSentinelHigh});
  EXPECT_EQ(high.lo, kRangeSentinelHigh);
  EXPECT_EQ(high.hi, above_high);
  const DoubleBounds both = SummaryBoundsOf({kRangeSentinelLow, kRangeSentinelHigh});
  EXPECT_EQ(both.lo, below_low);
  EXPECT_EQ(both.hi, above_high);
  const DoubleBounds near = SummaryBoundsOf({kRangeSentinelLow + 1, kRangeSentinelHigh - 1});
  EXPECT_EQ(near.lo, kRangeSentinelLow + 1);
  EXPECT_EQ(near.hi, kRangeSentinelHigh - 1);
}

// ---- summaries of the edge values ------------------------------------------------

struct EdgeCase {
  // A label, one list's documents, a filter over field "x", and whether the exact evaluator finds
  // any match.
  std::string label;
  std::vector<std::string> documents;  // one list's items, each a metadata text
  std::string filter;
  bool matches;  // whether some document matches (the exact evaluator must agree)
};
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.label; }

class EdgeSummaries : public ::testing::TestWithParam<EdgeCase> {};

// Both summary paths (the walk over parsed documents with its merge, and the
// upsert upkeep folding texts as they parse) keep the list exactly when the
// case says an item matches, and store no range that reads as the empty
// range or the non-numeric pair.
TEST_P(EdgeSummaries, KeepTheListOfEveryMatch) {
  // The exact evaluator decides whether any document matches, and the ASSERT checks that against
  // the case table before any summary is judged.
  const EdgeCase& c = GetParam();
  const Json filter = ParseFilter(c.filter);
  bool any = false;
  std::vector<FieldSummary> walked;
  for (const std::string& text : c.documents) {
    any = any || MatchesFilter(filter, Json::parse(text));
    FieldSummaryBatch batch;
    // Each document is summarised under list 3, and only the entries for field "x" are gathered
    // for the merge.
    SummarizeItemMetadata(Json::parse(text), 3, batch);
    for (const FieldSummary& s : batch["x"]) walked.push_back(s);
  }
  ASSERT_EQ(any, c.matches) << "the case's own expectation";
  FieldSummaryMap merged;
  // Merges the gathered per-item summaries into one map keyed by list, the walk path.
  MergeFieldSummaries(merged, walked);

  // The upkeep path gets the same texts, each tagged with list 3, and folds them into an empty
  // stored buffer for "x", which is then read back as a map.
  const SummaryUpdate update(c.documents, std::vector<uint32_t>(c.documents.size(), 3));
  const FieldSummaryMap folded = ReadFieldSummaryMap(update.Apply("x", {}));
  // The cast gives both entries of the braced list one pointer type, so one loop checks both
  // paths.
  for (const FieldSummaryMap* map : {static_cast<const FieldSummaryMap*>(&merged), &folded}) {
    const FieldSummary& entry = map->at(3);
    EXPECT_FALSE(entry.HasNonNumericPair()) << entry.min << ".." << entry.max;
    EXPECT_FALSE(entry.HasEmptyRange()) << entry.min << ".." << entry.max;
    // Stored and read back, the range is the same.
    const FieldSummaryMap reread = ReadFieldSummaryMap(WriteFieldSummaryBuffer(*map));
    EXPECT_EQ(reread.at(3), entry);
    const MetadataSummaryMap summaries{{"x", *map}};
    // The prefilter must keep list 3 exactly when a document matches: the true cases keep it, and
    // the last three cases drop it.
    EXPECT_EQ(ListMayMatchFilter(summaries, filter, 3), c.matches) << c.filter;
  }
}

// In strings_beside_numbers a string and 5 share the field, and no item exceeds the sentinel, so
// the list must still be dropped despite the non-numeric value.
INSTANTIATE_TEST_SUITE_P(
    JsonNumbers, EdgeSummaries,
    ::testing::Values(
        EdgeCase{"array_reaching_both_sentinels", {R"({"x": [-9876543211, 9876543211]})"}, R"({"x": {"$gt": 0}})", true},
        EdgeCase{"items_at_both_sentinels", {R"({"x": -9876543211})", R"({"x": 9876543211})"}, R"({"x": {"$lt": 0}})",
                 true},
        EdgeCase{"sentinel_as_float", {R"({"x": [-9876543211.0, 9876543211.0]})"}, R"({"x": {"$eq": 9876543211}})",
                 true},
        EdgeCase{"high_sentinel_alone", {R"({"x": 9876543211})"}, R"({"x": {"$gte": 9876543211}})", true},
        EdgeCase{"beside_the_sentinels", {R"({"x": [-9876543210, 9876543212]})"}, R"({"x": {"$lte": -9876543210}})",
                 true},
        EdgeCase{"above_two_to_53", {R"({"x": 9007199254740993})"}, R"({"x": {"$gt": 9007199254740992}})", true},
        EdgeCase{"below_minus_two_to_53", {R"({"x": -9007199254740993})"}, R"({"x": {"$lt": -9007199254740992}})",
                 true},
        EdgeCase{"two_to_64_minus_one", {R"({"x": 18446744073709551615})"}, R"({"x": {"$gt": 18446744073709551614}})",
                 true},
        EdgeCase{"two_to_63_minus_one", {R"({"x": [9223372036854775807]})"},
                 R"({"x": {"$in": [9223372036854775807]}})", true},
        EdgeCase{"minus_two_to_63", {R"({"x": -9223372036854775808})"}, R"({"x": {"$lte": -9223372036854775808}})",
                 true},
        EdgeCase{"int_against_its_nearest_double", {R"({"x": 9007199254740993})"},
                 R"({"x": {"$eq": 9007199254740992.0}})", true},
        EdgeCase{"negative_zero", {R"({"x": -0.0})"}, R"({"x": {"$eq": 0}})", true},
        EdgeCase{"largest_doubles", {R"({"x": [1e308, -1e308]})"}, R"({"x": {"$gt": 1e307}})", true},
        // The summaries still drop what no item can match.
        EdgeCase{"unsigned_max_is_not_minus_one", {R"({"x": 18446744073709551615})"}, R"({"x": {"$eq": -1}})", false},
        EdgeCase{"two_to_63_is_not_its_negation", {R"({"x": 9223372036854775808})"},
                 R"({"x": {"$lte": -9223372036854775808}})", false},
        EdgeCase{"strings_beside_numbers", {R"({"x": "a"})", R"({"x": 5})"}, R"({"x": {"$gt": 9876543211}})", false}),
    [](const ::testing::TestParamInfo<EdgeCase>& info) { return info.param.label; });

}  // namespace json_numbers_test
}  // namespace tavrel
