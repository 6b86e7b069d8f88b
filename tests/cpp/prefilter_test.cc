// Pre-filtering's parts: the fields a filter names, the per-list judgement
// from summaries, and the codebook restricted to the kept lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter/field_summary.h"
#include "filter/filter.h"
#include "filter/prefilter.h"
#include "testing/error_text.h"
#include "testing/log_capture.h"
#include "testing/summary_fixture.h"

namespace tavrel {
namespace prefilter_test {

using testing::LogCapture;
using testing::SummaryOf;
using testing::ExpectThrowWithMessage;

// The colour, flag and tags summaries pass kHigh as the minimum and kLow as the maximum;
// number_against_strings_only shows that no numeric condition passes such a range.
constexpr double kLow = kRangeSentinelLow;
constexpr double kHigh = kRangeSentinelHigh;
// List 3 appears in no summary, so it survives only conditions that keep every list.
constexpr uint32_t kLists = 4;


// Four lists: 0 and 1 hold prices (1..5 and 8..20), 0 and 2 red items, 1
// blue ones; list 3 holds items with none of these fields.
const MetadataSummaryMap& Summaries() {
  // The "tags" entry holds the hash of the whole array alongside the hashes of its elements, which
  // lets array_elements_are_hashed match "x".
  static const MetadataSummaryMap summaries = {
      {"price", {{0, SummaryOf(0, 1.0, 5.0)}, {1, SummaryOf(1, 8.0, 20.0)}}},
      {"color", {{0, SummaryOf(0, kHigh, kLow, {"red"})}, {1, SummaryOf(1, kHigh, kLow, {"blue"})},
                 {2, SummaryOf(2, kHigh, kLow, {"red"})}}},
      {"flag", {{0, SummaryOf(0, kHigh, kLow, {"true"})}, {1, SummaryOf(1, kHigh, kLow, {"false"})}}},
      {"tags", {{1, SummaryOf(1, kHigh, kLow, {R"(["x","y"])", "x", "y"})}}},
      {"a.b", {{2, SummaryOf(2, 7.0, 7.0)}}},
  };
  return summaries;
}

struct JudgeCase {
  std::string label;
  std::string filter;
  // The list ids expected, in ascending order, since ListsThatMayMatch's whole vector is compared.
  std::vector<uint32_t> kept;
};

class ListJudgement : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(ListJudgement, KeepsTheListsThatMayMatch) {
  const Json filter = ParseFilter(GetParam().filter);
  EXPECT_EQ(ListsThatMayMatch(Summaries(), filter, kLists), GetParam().kept);
  // The per-list judgement must agree with the whole-set result for each of the four lists,
  // including the lists left out.
  for (uint32_t list = 0; list < kLists; ++list) {
    const bool kept = std::count(GetParam().kept.begin(), GetParam().kept.end(), list) > 0;
    EXPECT_EQ(ListMayMatchFilter(Summaries(), filter, list), kept) << "list " << list;
  }
}

// Test names come from each label, so the labels must be unique valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Prefilter, ListJudgement,
    ::testing::Values(
        JudgeCase{"eq_string_by_hash", R"({"color": "red"})", {0, 2}},
        JudgeCase{"gt_needs_max_above", R"({"price": {"$gt": 10}})", {1}},
        JudgeCase{"gte_touching_the_max", R"({"price": {"$gte": 5}})", {0, 1}},
        JudgeCase{"lt_below_every_min", R"({"price": {"$lt": 1}})", {}},
        JudgeCase{"lte_touching_the_min", R"({"price": {"$lte": 1}})", {0}},
        JudgeCase{"eq_number_inside_range", R"({"price": {"$eq": 9.5}})", {1}},
        JudgeCase{"in_any_element", R"({"price": {"$in": [3, 30]}})", {0}},
        JudgeCase{"in_empty_array", R"({"price": {"$in": []}})", {}},
        JudgeCase{"in_mixed_kinds", R"({"color": {"$in": ["blue", 99]}})", {1}},
        JudgeCase{"in_object_element_passes", R"({"color": {"$in": [{"k": 1}]}})", {0, 1, 2}},
        JudgeCase{"in_boolean", R"({"flag": {"$in": [true]}})", {0}},
        // An operand that is not an array is read as the item test reads it:
        // a scalar as itself, an object's member values, nothing for null.
        JudgeCase{"in_scalar_number", R"({"price": {"$in": 3}})", {0}},
        JudgeCase{"in_scalar_string", R"({"color": {"$in": "red"}})", {0, 2}},
        JudgeCase{"in_object_values", R"({"$and": [{"price": {"$in": {"a": 30, "b": 3}}}]})", {0}},
        JudgeCase{"in_null_keeps_none", R"({"$and": [{"price": {"$in": null}}]})", {}},
        JudgeCase{"in_scalar_without_the_field", R"({"size": {"$in": 3}})", {}},
        // Large operands are judged through sorted hashes and bounds.
        JudgeCase{"in_many_numbers", R"({"price": {"$in": [100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 3]}})", {0}},
        JudgeCase{"in_many_strings", R"({"color": {"$in": ["c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10", "c11", "c12", "c13", "c14", "c15", "c16", "c17", "c18", "c19", "blue"]}})", {1}},
        JudgeCase{"in_many_with_an_object", R"({"color": {"$in": ["c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10", "c11", "c12", "c13", "c14", "c15", "c16", "c17", "c18", "c19", "blue", {"k": 1}]}})", {0, 1, 2}},
        JudgeCase{"in_many_matching_nothing", R"({"price": {"$in": ["c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10", "c11", "c12", "c13", "c14", "c15", "c16", "c17", "c18", "c19", "blue"]}})", {}},
        JudgeCase{"eq_boolean", R"({"flag": false})", {1}},
        JudgeCase{"array_elements_are_hashed", R"({"tags": {"$eq": "x"}})", {1}},
        JudgeCase{"number_against_strings_only", R"({"color": {"$gt": 0}})", {}},
        JudgeCase{"dotted_path", R"({"a.b": {"$lte": 7}})", {2}},
        JudgeCase{"unknown_field_matches_nothing", R"({"size": 3})", {}},
        // Conditions an item without the field satisfies keep every list.
        JudgeCase{"exists_false_keeps_all", R"({"price": {"$exists": false}})", {0, 1, 2, 3}},
        JudgeCase{"nin_keeps_all", R"({"price": {"$nin": [3]}})", {0, 1, 2, 3}},
        JudgeCase{"nin_non_array_keeps_all", R"({"price": {"$nin": 3}})", {0, 1, 2, 3}},
        JudgeCase{"exists_false_on_unknown_field", R"({"size": {"$exists": false}})", {0, 1, 2, 3}},
        // Not judged from summaries: every list that has the field.
        JudgeCase{"regex_passes_with_an_entry", R"({"price": {"$regex": "a"}})", {0, 1}},
        JudgeCase{"ne_passes_with_an_entry", R"({"price": {"$ne": 3}})", {0, 1}},
        JudgeCase{"type_passes_with_an_entry", R"({"color": {"$type": "number"}})", {0, 1, 2}},
        JudgeCase{"exists_true_passes_with_an_entry", R"({"flag": {"$exists": true}})", {0, 1}},
        // Logical members.
        JudgeCase{"not_keeps_all", R"({"$not": {"color": {"$eq": "red"}}})", {0, 1, 2, 3}},
        JudgeCase{"nor_keeps_all", R"({"$nor": [{"color": "red"}]})", {0, 1, 2, 3}},
        JudgeCase{"or_unites", R"({"$or": [{"color": "blue"}, {"price": {"$lt": 2}}]})", {0, 1}},
        JudgeCase{"and_intersects", R"({"$and": [{"color": "red"}, {"price": {"$lt": 2}}]})", {0}},
        JudgeCase{"and_with_empty_or_keeps_none", R"({"$and": [{"price": {"$gt": 10}}, {"$or": []}]})", {}},
        JudgeCase{"and_of_several_conditions", R"({"$and": [{"price": {"$gt": 2, "$lt": 9}}]})", {0, 1}},
        JudgeCase{"and_with_null_element", R"({"$and": [null, {"flag": true}]})", {0}},
        // An object under "$and" is normalised as a filter, so its member x
        // becomes {"$eq": {...}}: a '$' key in filter position, not judged.
        JudgeCase{"and_as_object", R"({"$and": {"x": {"color": "blue"}}})", {0, 1, 2, 3}},
        // '$' keys read as fields, and a leading '.', are not judged.
        JudgeCase{"dollar_key_in_filter_position", R"({"$and": [{"$gt": 5}]})", {0, 1, 2, 3}},
        JudgeCase{"leading_dot_path", R"({".b": {"$eq": 1}})", {0, 1, 2, 3}}),
    [](const ::testing::TestParamInfo<JudgeCase>& info) { return info.param.label; });

TEST(PrefilterTest, ScalarSubFiltersRaiseTheJsonLibrarysError) {
  const Json filter = ParseFilter(R"({"$and": [{"price": {"$gt": 1}}, 5]})");
  // The scalar 5 is reached only after some list passes the first element, and judging it throws
  // the JSON library's invalid_iterator.
  EXPECT_THROW(ListsThatMayMatch(Summaries(), filter, kLists), nlohmann::json::invalid_iterator);
  // No list passes the first element: the scalar is never reached.
  EXPECT_EQ(ListsThatMayMatch(Summaries(), ParseFilter(R"({"$and": [{"price": {"$gt": 99}}, 5]})"), kLists),
            std::vector<uint32_t>{});
  // Null, the empty object and the empty array keep list 3, which has no fields at all.
  for (const Json& empty : {Json(nullptr), Json::object(), Json::array()}) {
    EXPECT_TRUE(ListMayMatchFilter(Summaries(), empty, 3));
  }
}

TEST(PrefilterTest, CollectsFieldsOutsideNotAndNor) {
  const Json filter = Json::parse(
      R"({"$and": [{"a": 1}, {"$or": [{"b.c": {"$gt": 2}}]}, {"$not": {"n": 3}}, {"$nor": [{"m": 4}]}],
          "d": {"$gt": 1}, "$or": {"k": {"e": 5}}, "$eq": {"z": 1}})");
  std::set<std::string> fields;
  CollectFilterFields(filter, fields);
  // Per the expected set: n and m, under $not and $nor, are left out; the object under the
  // top-level $or gives e but not k; and the top-level $eq gives nothing.
  EXPECT_EQ(fields, (std::set<std::string>{"a", "b.c", "d", "e"}));
}

TEST(PrefilterTest, RestrictedCodebookKeepsTheRowsOfTheKeptLists) {
  Quantizer quantizer;
  Codebook coarse;
  coarse.n_centroids = 4;
  // Four two-dimensional centroids, (0,0), (1,1), (2,2) and (3,3), one per list.
  coarse.centroids = Matrix<float>({0, 0, 1, 1, 2, 2, 3, 3}, 2);
  quantizer.coarse_codebooks.push_back(coarse);
  Codebook secondary;
  secondary.n_centroids = 1;
  secondary.centroids = Matrix<float>({9, 9, 9}, 3);
  quantizer.secondary_codebooks.push_back(secondary);

  const Quantizer kept = RestrictQuantizerToLists(quantizer, {0, 2});
  ASSERT_EQ(kept.coarse_codebooks.size(), 1u);
  EXPECT_EQ(kept.coarse_codebooks[0].n_centroids, 2);
  EXPECT_EQ(kept.coarse_codebooks[0].centroids.rows, 2u);
  // Keeping lists 0 and 2 selects rows (0,0) and (2,2), in the order given.
  EXPECT_EQ(kept.coarse_codebooks[0].centroids.data, (std::vector<float>{0, 0, 2, 2}));
  ASSERT_EQ(kept.secondary_codebooks.size(), 1u);
  // Secondary codebooks pass through unrestricted.
  EXPECT_EQ(kept.secondary_codebooks[0].centroids.data, secondary.centroids.data);

  // An empty list set leaves a coarse codebook with no centroids rather than failing.
  const Quantizer none = RestrictQuantizerToLists(quantizer, {});
  EXPECT_EQ(none.coarse_codebooks[0].n_centroids, 0);
  EXPECT_EQ(none.coarse_codebooks[0].centroids.rows, 0u);
  // List 4 has no row among four centroids, so the restriction throws std::out_of_range.
  EXPECT_THROW(RestrictQuantizerToLists(quantizer, {4}), std::out_of_range);
}

}  // namespace prefilter_test
}  // namespace tavrel
