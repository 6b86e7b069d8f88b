// Which filters evaluate without an error of their own on any document: a
// filter judged so must match every odd document below without raising,
// and each filter with a way to raise (an operator or operand the
// evaluator refuses, a sub-filter that is not one, a "$regex" search with
// its budget) must be judged otherwise, wherever it sits.
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "filter/throw_free.h"

namespace throw_free_test {

using tavrel::EvaluationNeverThrows;
using tavrel::FilterMatcher;
using tavrel::Json;
using tavrel::NormalizeFilter;
using tavrel::RegexScratch;

struct Case {
  const char* filter;
  bool never_throws;
};

const Case kCases[] = {
    {R"({})", true},
    {R"({"a": 1})", true},
    {R"({"a": {"$lt": 2, "$gte": "x", "$gt": [1], "$lte": null}})", true},
    {R"({"a": {"$eq": {"c": 1}}, "b": {"$ne": [1, [2]]}})", true},
    {R"({"a": {"$in": 5}, "b": {"$nin": [1, [2], {"c": null}]}, "c": {"$in": []}})", true},
    {R"({"a": {"$exists": false}, "b": {"$exists": true}})", true},
    {R"({"a": {"$type": "array"}, "b": {"$type": "object"}, "c": {"$type": "string"}})", true},
    {R"({"a": {"$type": "number"}, "b": {"$type": "boolean"}})", true},
    {R"({"$and": [{"a": 1}, {"b": {"$ne": null}}], "$or": [{"a": 2}, null]})", true},
    {R"({"$or": {"x": {"a": 2}}})", false},  // "x" holds {"$eq": {"a": 2}}: a field "$eq" whose operator is "a"
    {R"({"$nor": null, "$or": [null, [], {"a": {"$in": [1, 2, 3]}}]})", true},
    {R"({"$not": {"a": {"$gt": 1}}, "b.c": 2})", true},
    {R"({"$not": []})", true},
    {R"({"$custom": 3})", true},
    {R"({"a": {"$regex": "x"}})", false},
    {R"({"a": {"$exists": 1}})", false},
    {R"({"a": {"$type": "nosuch"}})", false},
    {R"({"a": {"$type": 3}})", false},
    {R"({"a": {"$bogus": 1}})", false},
    {R"({"$and": [1]})", false},
    {R"({"$or": 3})", false},
    {R"({"$and": [[1]]})", false},
    {R"({"$not": 5})", false},
    {R"({"$not": [1]})", false},
    {R"({"$or": [{"a": 1}, {"b": {"$regex": "^x"}}]})", false},
    {R"({"$and": [{"$not": {"$nor": [{"a": {"$type": "nosuch"}}]}}]})", false},
    {R"({"a": 1, "z": {"$lt": 1, "$size": 2}})", false},
};

// Documents that reach every operator above with each kind of value.
const char* const kDocuments[] = {
    R"({})", R"({"a": 1, "b": 2.5, "c": "x"})", R"({"a": "x", "b": null, "c": true})",
    R"({"a": [1, "x", null, [2], {"c": 1}], "b": [], "c": {}})", R"({"a": {"b": 1, "c": [1]}, "b": {"c": 2}})",
    R"({"a": null, "b": -0.0, "c": 18446744073709551615})", R"({"a": true, "b": false, "$custom": 3})",
    R"(5)", R"([])", R"("s")",
};

Json Normalized(const char* text) {
  Json filter = Json::parse(text);
  NormalizeFilter(filter);
  return filter;
}

TEST(EvaluationNeverThrows, JudgesEachFilterWhereverItsRiskSits) {
  for (const Case& c : kCases) {
    EXPECT_EQ(EvaluationNeverThrows(Normalized(c.filter)), c.never_throws) << c.filter;
  }
}

TEST(EvaluationNeverThrows, AFilterJudgedSoMatchesOddDocumentsWithoutRaising) {
  for (const Case& c : kCases) {
    if (!c.never_throws) continue;
    const FilterMatcher matcher(Normalized(c.filter));
    RegexScratch scratch;
    for (const char* text : kDocuments) {
      const Json document = Json::parse(text);
      EXPECT_NO_THROW((void)matcher.Matches(document, scratch)) << c.filter << " on " << text;
    }
  }
}

// The errors the judgement exists for do arise: each of these filters,
// judged otherwise, raises on one of the documents.
TEST(EvaluationNeverThrows, FiltersThatRaiseAreJudgedOtherwise) {
  const char* const raising[] = {R"({"a": {"$bogus": 1}})", R"({"a": {"$type": "nosuch"}})",
                                 R"({"a": {"$exists": 1}})", R"({"$and": [1]})", R"({"$not": [1]})"};
  for (const char* text : raising) {
    const FilterMatcher matcher(Normalized(text));
    RegexScratch scratch;
    bool raised = false;
    for (const char* document : kDocuments) {
      try {
        (void)matcher.Matches(Json::parse(document), scratch);
      } catch (const std::exception&) {
        raised = true;
      }
    }
    EXPECT_TRUE(raised) << text;
    EXPECT_FALSE(EvaluationNeverThrows(Normalized(text))) << text;
  }
}

}  // namespace throw_free_test
