// The filter language: parsing, normal form and validation messages, exact
// evaluation rules, regular-expression bounds, and the selection of
// candidate rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <typeinfo>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "filter/pruned_document.h"
#include "testing/error_text.h"
#include "testing/log_capture.h"

namespace tavrel {
namespace filter_test {

using testing::LogCapture;
using testing::ExpectThrowWithMessage;

// ---- parsing, normal form, validation -----------------------------------------

struct NormalCase {
  std::string text;
  // Compact dump; nlohmann dumps object members sorted by key.
  std::string normal;  // the parsed filter, dumped
};

// Each case also asserts that parsing logs nothing at ERROR.
class ParseFilterNormalForm : public ::testing::TestWithParam<NormalCase> {};

TEST_P(ParseFilterNormalForm, GivesTheNormalForm) {
  LogCapture log;
  EXPECT_EQ(ParseFilter(GetParam().text).dump(), GetParam().normal);
  EXPECT_TRUE(log.Messages("ERROR").empty());
}

// The empty text parses as {} while whitespace alone is refused, as the not-JSON cases below show.
// A field whose value is not an operator object is wrapped in $eq, including arrays, objects and
// the empty key. The operand of a logical operator is kept even when it is not an array, and
// operator operands are never rewritten.
INSTANTIATE_TEST_SUITE_P(
    Filter, ParseFilterNormalForm,
    ::testing::Values(
        NormalCase{"", "{}"}, NormalCase{"null", "null"}, NormalCase{" {} ", "{}"}, NormalCase{"[]", "[]"},
        NormalCase{R"({"price": 1})", R"({"price":{"$eq":1}})"},
        NormalCase{R"({"tags": [1, 2]})", R"({"tags":{"$eq":[1,2]}})"},
        NormalCase{R"({"address": {"zip": 7}})", R"({"address":{"$eq":{"zip":7}}})"},
        NormalCase{R"({"": 1})", R"({"":{"$eq":1}})"},
        NormalCase{R"({"$and": 5})", R"({"$and":5})"}, NormalCase{R"({"$or": {}})", R"({"$or":{}})"},
        NormalCase{R"({"$not": [1, 2]})", R"({"$not":[1,2]})"},
        NormalCase{R"({"$and": [{"price": 1}, 5, {"size": {"$gt": 2}}]})",
                   R"({"$and":[{"price":{"$eq":1}},5,{"size":{"$gt":2}}]})"},
        // Sub-filters may hold several members and operators.
        NormalCase{R"({"$and": [{"price": {"$gt": 1, "$lt": 5}, "a": {"b": 1}}]})",
                   R"({"$and":[{"a":{"$eq":{"b":1}},"price":{"$gt":1,"$lt":5}}]})"},
        NormalCase{R"({"$not": {"$or": [{"a": null}]}})", R"({"$not":{"$or":[{"a":{"$eq":null}}]}})"},
        // Operands of comparison operators stay as written.
        NormalCase{R"({"address": {"$eq": {"zip": 7}}})", R"({"address":{"$eq":{"zip":7}}})"},
        NormalCase{R"({"tags": {"$in": [{"a": 1}, 2]}})", R"({"tags":{"$in":[{"a":1},2]}})"},
        NormalCase{R"({"$not": {"$gt": 5}})", R"({"$not":{"$gt":5}})"},
        NormalCase{R"({"price": {"$in": 5}})", R"({"price":{"$in":5}})"},
        NormalCase{R"({"price": {"$regex": 3}})", R"({"price":{"$regex":3}})"}));

struct RefusalCase {
  std::string text;
  // The exact text of the invalid_argument.
  std::string message;
  // When set, the message is also the only ERROR line logged.
  bool logged;  // at ERROR
};

class ParseFilterRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Each refusal must throw invalid_argument with exactly the message and log it at ERROR, or log
// nothing when `logged` is false.
TEST_P(ParseFilterRefusal, ThrowsTheMessage) {
  const RefusalCase& c = GetParam();
  LogCapture log;
  ExpectThrowWithMessage<std::invalid_argument>([&] { ParseFilter(c.text); }, c.message);
  EXPECT_EQ(log.Messages("ERROR"), c.logged ? std::vector<std::string>{c.message} : std::vector<std::string>{});
}

const std::string kNotObject = "The filters argument must be a JSON object.";
const std::string kNotOne = "The filters argument must contain exactly one top-level filter.";
const std::string kNotLogical = "The top-level filter must be one of: $and, $or, $nor, $not.";
const std::string kMultiple = "A single field can only have one condition. Found multiple conditions for field: price";
const std::string kEmptyEq = "Invalid query: Operator `$eq` cannot have an empty object or null as a value.";
// Only a prefix: the rest is nlohmann's own exception text, checked by prefix match below.
const std::string kJson = "Invalid JSON format for filters: [json.exception.";

// Builds `levels` nested $not filters around {}, e.g. Nested(2) is {"$not":{"$not":{}}}, which
// holds levels + 1 objects.
std::string Nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"$not":)";
  text += "{}";
  for (int i = 0; i < levels; ++i) text += "}";
  return text;
}

// Only one top-level member is allowed, and it must be a logical operator matched case-sensitively
// ($AND is refused). The depth refusal is the one case not logged at ERROR.
INSTANTIATE_TEST_SUITE_P(
    Filter, ParseFilterRefusal,
    ::testing::Values(
        RefusalCase{"5", kNotObject, true}, RefusalCase{"true", kNotObject, true},
        RefusalCase{"[1]", kNotObject, true}, RefusalCase{R"("text")", kNotObject, true},
        RefusalCase{R"({"price": 1, "size": 2})", kNotOne, true},
        RefusalCase{R"({"$eq": 1})", kNotLogical, true}, RefusalCase{R"({"$AND": []})", kNotLogical, true},
        RefusalCase{R"({"price": {"$gt": 1, "$lt": 5}})", kMultiple, true},
        RefusalCase{R"({"price": {"$gt": 1, "tax": 2}})", kMultiple, true},
        RefusalCase{R"({"price": {"$foo": 1}})", "Unsupported operator: $foo for field: price", true},
        RefusalCase{R"({"price": null})", kEmptyEq, true}, RefusalCase{R"({"price": {}})", kEmptyEq, true},
        RefusalCase{R"({"price": {"$in": null}})",
                    "Invalid query: Operator `$in` cannot have an empty object or null as a value.", true},
        RefusalCase{Nested(kMaxJsonDepth + 1), "Filters nested deeper than 128 levels are not supported.", false}));

// Text that is not JSON must be refused with the JSON prefix and log nothing at any level.
class ParseFilterNotJson : public ::testing::TestWithParam<std::string> {};

TEST_P(ParseFilterNotJson, IsAParseErrorWithoutLog) {
  LogCapture log;
  try {
    ParseFilter(GetParam());
    ADD_FAILURE() << "accepted " << GetParam();
  } catch (const std::invalid_argument& e) {
    // rfind(kJson, 0) == 0 tests that the message starts with the prefix.
    EXPECT_EQ(std::string(e.what()).rfind(kJson, 0), 0u) << e.what();
  }
  EXPECT_TRUE(log.Lines().empty());
}

// Whitespace only, truncation, comments, NaN, Infinity, numbers beyond double range and a lone
// surrogate escape are all not JSON.
INSTANTIATE_TEST_SUITE_P(Filter, ParseFilterNotJson,
                         ::testing::Values("  ", R"({"a": )", R"({"a": 1} // c)", R"({"a": NaN})",
                                           R"({"a": Infinity})", R"({"a": 1e999})", R"({"a": -1e400})",
                                           R"({"a": "\ud800"})"));

TEST(FilterTest, DepthAtTheBoundIsAccepted) {
  // kMaxJsonDepth - 1 levels of $not give exactly kMaxJsonDepth objects, which must still parse.
  EXPECT_NO_THROW(ParseFilter(Nested(kMaxJsonDepth - 1)));
}

// ---- evaluation ---------------------------------------------------------------

struct EvalCase {
  std::string filter;  // normalised by ParseFilter when `top_level`, else taken as written
  std::string document;
  // Whether the document matches.
  bool expected;
};

class Evaluation : public ::testing::TestWithParam<EvalCase> {};

// NormalizeFilter is called without ParseFilter's top-level checks, so cases can use filters
// ParseFilter would refuse, such as non-logical top-level keys or several operators on one field.
TEST_P(Evaluation, GivesTheExpectedResult) {
  const EvalCase& c = GetParam();
  Json filter = Json::parse(c.filter);
  NormalizeFilter(filter);
  EXPECT_EQ(MatchesFilter(filter, Json::parse(c.document)), c.expected) << c.filter << " on " << c.document;
}

// Numbers compare by value across integer and float kinds, but true is not 1. Array fields match
// when some element does. $ne, $nin and $exists false hold on a missing field. Ordering compares
// numbers only. $regex searches strings only. A dotted path descends objects only, not arrays or
// indices. A $ in a filter position is read as a field name, and evaluation short-circuits before
// a later error.
INSTANTIATE_TEST_SUITE_P(
    Filter, Evaluation,
    ::testing::Values(
        EvalCase{"{}", "{}", true}, EvalCase{"null", R"({"a": 1})", true}, EvalCase{"[]", "{}", true},
        // equality across number kinds; true is not 1
        EvalCase{R"({"price": {"$eq": 5}})", R"({"price": 5})", true},
        EvalCase{R"({"price": {"$eq": 5}})", R"({"price": 5.0})", true},
        EvalCase{R"({"price": {"$eq": 5}})", R"({"price": "5"})", false},
        EvalCase{R"({"price": {"$eq": 5}})", "{}", false},
        EvalCase{R"({"price": {"$eq": 5}})", R"({"price": null})", false},
        EvalCase{R"({"flag": {"$eq": 1}})", R"({"flag": true})", false},
        EvalCase{R"({"big": {"$eq": 18446744073709551615}})", R"({"big": 18446744073709551615})", true},
        EvalCase{R"({"n": {"$eq": -3}})", R"({"n": -3.0})", true},
        // arrays: some element; the array as a whole is not compared
        EvalCase{R"({"tags": {"$eq": 7}})", R"({"tags": [3, 7]})", true},
        EvalCase{R"({"tags": {"$eq": [3, 7]}})", R"({"tags": [3, 7]})", false},
        EvalCase{R"({"tags": {"$eq": [3, 7]}})", R"({"tags": [[3, 7], 1]})", true},
        EvalCase{R"({"tags": {"$ne": 7}})", R"({"tags": [3, 7]})", false},
        EvalCase{R"({"tags": {"$ne": 7}})", R"({"tags": []})", true},
        EvalCase{R"({"price": {"$ne": 5}})", "{}", false},
        EvalCase{R"({"price": {"$ne": 5}})", R"({"price": "5"})", true},
        // ordering: numbers only, converted to double
        EvalCase{R"({"price": {"$gt": 5}})", R"({"price": 6})", true},
        EvalCase{R"({"price": {"$gt": 5}})", R"({"price": 5.5})", true},
        EvalCase{R"({"price": {"$gt": 5}})", R"({"price": 5})", false},
        EvalCase{R"({"price": {"$gt": 5}})", R"({"price": "6"})", false},
        EvalCase{R"({"price": {"$gt": 5}})", R"({"price": true})", false},
        EvalCase{R"({"price": {"$gt": 5}})", "{}", false},
        EvalCase{R"({"price": {"$gt": "5"}})", R"({"price": 6})", false},
        EvalCase{R"({"price": {"$gte": 5}})", R"({"price": 5})", true},
        EvalCase{R"({"price": {"$lt": 5}})", R"({"price": -5})", true},
        EvalCase{R"({"price": {"$lte": 5.0}})", R"({"price": 5})", true},
        EvalCase{R"({"price": {"$lt": 0}})", R"({"price": 18446744073709551615})", false},
        EvalCase{R"({"scores": {"$gt": 5}})", R"({"scores": [1, 9]})", true},
        EvalCase{R"({"scores": {"$gt": 5}})", R"({"scores": []})", false},
        EvalCase{R"({"scores": {"$gt": 5}})", R"({"scores": ["9", true]})", false},
        // $exists
        EvalCase{R"({"price": {"$exists": false}})", "{}", true},
        EvalCase{R"({"price": {"$exists": false}})", R"({"price": null})", true},
        EvalCase{R"({"price": {"$exists": false}})", R"({"price": 0})", false},
        EvalCase{R"({"price": {"$exists": true}})", R"({"price": 0})", true},
        EvalCase{R"({"price": {"$exists": true}})", R"({"price": null})", false},
        EvalCase{R"({"price": {"$exists": 1}})", "{}", false},
        EvalCase{R"({"price": {"$exists": 0}})", "{}", false},
        // $in / $nin
        EvalCase{R"({"price": {"$nin": [1, 2]}})", "{}", true},
        EvalCase{R"({"price": {"$in": [1, 2]}})", "{}", false},
        EvalCase{R"({"tags": {"$in": [1, 2]}})", R"({"tags": [2, 9]})", true},
        EvalCase{R"({"tags": {"$nin": [1, 2]}})", R"({"tags": [2, 9]})", false},
        EvalCase{R"({"tags": {"$nin": [1, 2]}})", R"({"tags": []})", true},
        EvalCase{R"({"size": {"$in": 5}})", R"({"size": 5})", true},
        EvalCase{R"({"size": {"$in": {"a": 5}}})", R"({"size": 5})", true},
        EvalCase{R"({"size": {"$in": [[1, 2]]}})", R"({"size": [1, 2]})", false},
        EvalCase{R"({"size": {"$in": [{"a": 1}]}})", R"({"size": {"a": 1}})", true},
        EvalCase{R"({"$and": [{"size": {"$in": null}}]})", R"({"size": 5})", false},
        EvalCase{R"({"$and": [{"size": {"$nin": null}}]})", R"({"size": 5})", true},
        // $regex: a search in strings only
        EvalCase{R"({"name": {"$regex": "ab"}})", R"({"name": "cab"})", true},
        EvalCase{R"({"name": {"$regex": "ab"}})", R"({"name": "abc"})", true},
        EvalCase{R"({"name": {"$regex": "ab"}})", R"({"name": "AB"})", false},
        EvalCase{R"({"name": {"$regex": "ab"}})", R"({"name": 5})", false},
        EvalCase{R"({"name": {"$regex": "ab"}})", R"({"name": ["ab"]})", false},
        EvalCase{R"({"name": {"$regex": "^a.c$"}})", R"({"name": "a\nc"})", false},
        EvalCase{R"({"name": {"$regex": "^a.c$"}})", R"({"name": "a\rc"})", false},
        EvalCase{R"({"name": {"$regex": "^abc$"}})", R"({"name": "abc\n"})", false},
        EvalCase{R"({"name": {"$regex": "\\u00e9"}})", R"({"name": "caf\u00e9"})", true},
        EvalCase{R"({"name": {"$regex": "\\x41"}})", R"({"name": "A"})", true},
        EvalCase{R"({"name": {"$regex": "^.$"}})", R"({"name": "\u00e9"})", true},
        EvalCase{R"({"name": {"$regex": 3}})", R"({"name": 5})", false},
        // $type
        EvalCase{R"({"kind": {"$type": "number"}})", R"({"kind": 3})", true},
        EvalCase{R"({"kind": {"$type": "number"}})", R"({"kind": 3.5})", true},
        EvalCase{R"({"kind": {"$type": "number"}})", R"({"kind": true})", false},
        EvalCase{R"({"kind": {"$type": "boolean"}})", R"({"kind": false})", true},
        EvalCase{R"({"kind": {"$type": "string"}})", R"({"kind": "x"})", true},
        EvalCase{R"({"kind": {"$type": "array"}})", R"({"kind": []})", true},
        EvalCase{R"({"kind": {"$type": "object"}})", R"({"kind": {}})", true},
        EvalCase{R"({"kind": {"$type": "date"}})", "{}", false},
        // dotted paths
        EvalCase{R"({"address.city": {"$eq": 5}})", R"({"address": {"city": 5}})", true},
        EvalCase{R"({"address.city": {"$eq": 5}})", R"({"address": [{"city": 5}]})", false},
        EvalCase{R"({"address.city": {"$eq": 5}})", R"({"address.city": 5})", false},
        EvalCase{R"({"tags.0": {"$eq": 7}})", R"({"tags": [7]})", false},
        EvalCase{R"({"a..b": {"$eq": 1}})", R"({"a": {"": {"b": 1}}})", true},
        EvalCase{R"({"": {"$eq": 1}})", R"({"": 1})", true},
        // documents that are not objects have no fields
        EvalCase{R"({"a": {"$exists": false}})", "null", true},
        EvalCase{R"({"a": {"$eq": 1}})", "[1]", false},
        // logical members
        EvalCase{R"({"$and": []})", "{}", true}, EvalCase{R"({"$nor": []})", "{}", true},
        EvalCase{R"({"$or": []})", "{}", false}, EvalCase{R"({"$not": {}})", "{}", false},
        EvalCase{R"({"$and": [null]})", "{}", true}, EvalCase{R"({"$and": null})", "{}", true},
        EvalCase{R"({"$nor": [{"a": 1}, {"b": 2}]})", R"({"b": 2})", false},
        EvalCase{R"({"$nor": [{"a": 1}, {"b": 2}]})", R"({"b": 3})", true},
        EvalCase{R"({"$not": {"a": 1}})", R"({"a": 2})", true},
        // a '$' key in filter position is a field path with implicit equality
        EvalCase{R"({"$not": {"$gt": 5}})", R"({"a": 1})", true},
        EvalCase{R"({"$not": {"$gt": 5}})", R"({"$gt": 5})", false},
        EvalCase{R"({"$and": [{"$gt": null}]})", "{}", true},
        // several operators in a sub-filter: all must hold
        EvalCase{R"({"$and": [{"price": {"$gt": 1, "$lt": 5}}]})", R"({"price": 3})", true},
        EvalCase{R"({"$and": [{"price": {"$gt": 1, "$lt": 5}}]})", R"({"price": 5})", false},
        EvalCase{R"({"$and": [{"price": {"$foo": 1}}]})", "{}", false},
        // several operators on a missing field: each judged as missing
        EvalCase{R"({"$and": [{"p": {"$exists": false, "$nin": [1]}}]})", "{}", true},
        EvalCase{R"({"$and": [{"p": {"$nin": [1], "$regex": "a"}}]})", "{}", false},
        EvalCase{R"({"$and": [{"p": {"$exists": false, "$gt": 1}}]})", "{}", false},
        // short-circuit hides a later error
        EvalCase{R"({"$and": [{"a": 1}, {"b": {"$type": "date"}}]})", R"({"a": 2, "b": 1})", false},
        EvalCase{R"({"$or": [{"a": 1}, 5]})", R"({"a": 1})", true}));

struct EvalErrorCase {
  std::string filter;
  std::string document;
  // what() of the exception, whatever its type.
  std::string message;
  // Also tells the type: the evaluator's own errors are invalid_argument, the others are nlohmann
  // exceptions.
  bool critical;  // the evaluator's own message, logged at CRITICAL
};

class EvaluationError : public ::testing::TestWithParam<EvalErrorCase> {};

// The document is parsed before LogCapture starts, so only evaluation is captured. The message is
// checked whatever the exception type, and invalid_argument must coincide with `critical`.
TEST_P(EvaluationError, Throws) {
  const EvalErrorCase& c = GetParam();
  Json filter = Json::parse(c.filter);
  NormalizeFilter(filter);
  const Json document = Json::parse(c.document);
  LogCapture log;
  try {
    MatchesFilter(filter, document);
    ADD_FAILURE() << "no exception for " << c.filter;
  } catch (const std::exception& e) {
    EXPECT_EQ(e.what(), c.message);
    EXPECT_EQ(dynamic_cast<const std::invalid_argument*>(&e) != nullptr, c.critical);
  }
  // Logged as one line: a line break of the message is written as "\n".
  std::string line;
  // Expected log line: the message with each newline spelled as a backslash and n.
  for (const char ch : c.message) line += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  EXPECT_EQ(log.Messages("CRITICAL"), c.critical ? std::vector<std::string>{line} : std::vector<std::string>{});
}

// Wrong operand types ($exists 1, $type 3 or null, $regex 3) surface as nlohmann type errors
// without a log line. Unknown $type names, bad patterns and unknown operators are the evaluator's
// logged errors. A non-object sub-filter fails when its key is read.
INSTANTIATE_TEST_SUITE_P(
    Filter, EvaluationError,
    ::testing::Values(
        EvalErrorCase{R"({"price": {"$exists": 1}})", R"({"price": 2})",
                      "[json.exception.type_error.302] type must be boolean, but is number", false},
        EvalErrorCase{R"({"kind": {"$type": "date"}})", R"({"kind": 1})",
                      "Unsupported type in $type operator: date", true},
        EvalErrorCase{R"({"kind": {"$type": 3}})", R"({"kind": 1})",
                      "[json.exception.type_error.302] type must be string, but is number", false},
        EvalErrorCase{R"({"$and": [{"kind": {"$type": null}}]})", R"({"kind": 1})",
                      "[json.exception.type_error.302] type must be string, but is null", false},
        EvalErrorCase{R"({"name": {"$regex": 3}})", R"({"name": "x"})",
                      "[json.exception.type_error.302] type must be string, but is number", false},
        EvalErrorCase{R"({"name": {"$regex": "("}})", R"({"name": "x"})",
                      "Invalid regex pattern: (\nError: missing closing parenthesis at offset 1", true},
        EvalErrorCase{R"({"$and": [{"price": {"$foo": 1}}]})", R"({"price": 1})", "Unsupported operator: $foo",
                      true},
        EvalErrorCase{R"({"$and": [5]})", "{}",
                      "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators", false},
        EvalErrorCase{R"({"$or": [{"a": 2}, [1]]})", R"({"a": 1})",
                      "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators", false},
        EvalErrorCase{R"({"$and": 5})", "{}",
                      "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators", false}));

// The first search is over 2^20 characters with no match and the second ends in a match; both must
// complete.
TEST(FilterTest, RegexSearchesAreBounded) {
  // A linear search through a megabyte finishes; catastrophic backtracking
  // reaches the match limit and is an error, not a silent "no match".
  const std::string long_text(1 << 20, 'x');
  EXPECT_FALSE(MatchesFilter(ParseFilter(R"({"s": {"$regex": ".*foo"}})"), Json{{"s", long_text}}));
  EXPECT_TRUE(MatchesFilter(ParseFilter(R"({"s": {"$regex": ".*foo"}})"), Json{{"s", long_text + "foo"}}));
  LogCapture log;
  const Json filter = ParseFilter(R"({"s": {"$regex": "^(a+)+$"}})");
  try {
    // 40 a's then b forces nested quantifiers to backtrack exponentially, so the match limit is
    // hit.
    MatchesFilter(filter, Json{{"s", std::string(40, 'a') + "b"}});
    ADD_FAILURE() << "no limit error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Regex pattern exceeded the match limits: ^(a+)+$\nError: match limit exceeded");
    // One line on the console: the line break is written as "\n".
    EXPECT_EQ(log.Messages("CRITICAL"),
              std::vector<std::string>{"Regex pattern exceeded the match limits: ^(a+)+$\\nError: match limit exceeded"});
  }
}

// The filter is built in code rather than parsed, so the parse-time depth check is bypassed and
// the FilterMatcher constructor must refuse it itself.
TEST(FilterTest, MatcherRefusesDeepFilters) {
  Json filter = Json::object();
  for (size_t i = 0; i < kMaxJsonDepth + 5; ++i) filter = Json{{"$not", filter}};
  ExpectThrowWithMessage<std::invalid_argument>([&] { FilterMatcher matcher(filter); },
                                                "Filters nested deeper than 128 levels are not supported.");
}

// ---- metadata -------------------------------------------------------------------

TEST(FilterTest, MetadataTextCheck) {
  // The empty text, null and a top-level array are all accepted as metadata.
  for (const std::string good : {"", "{}", R"({"a": [1, {"b": null}], "c": "\u00e9"})", "null", "[1]"}) {
    EXPECT_NO_THROW(CheckMetadataText(good)) << good;
  }
  // The refusal names the kind of error and its byte, never the text.
  const std::string prefix = "Item metadata is not valid JSON: ";
  // Byte positions are one past the offending character as nlohmann counts them, e.g. NaN in {"a":
  // NaN} is reported at byte 7.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"a": NaN})", "syntax error while parsing value - invalid literal at byte 7"},
      {R"({"a": Infinity})", "syntax error while parsing value - invalid literal at byte 7"},
      {R"({"a": "\ud800x"})",
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF at byte 14"},
      {R"({"a": 1e400})", "number out of range at byte 11"},
      {"{", "syntax error while parsing object key - unexpected end of input; expected string literal at byte 2"},
      {"{} x", "syntax error while parsing value - invalid literal at byte 4"},
  };
  for (const auto& [bad, kind] : refusals) {
    ExpectThrowWithMessage<std::invalid_argument>([&] { CheckMetadataText(bad); }, prefix + kind);
  }
  // kMaxJsonDepth + 1 nested arrays are refused with a message of their own; kMaxJsonDepth is
  // accepted.
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  ExpectThrowWithMessage<std::invalid_argument>([&] { CheckMetadataText(deep); },
                                                "Item metadata nested deeper than 128 levels is not supported.");
  const std::string at_bound = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_NO_THROW(CheckMetadataText(at_bound));
}

// ---- post-filtering ---------------------------------------------------------------

CandidateBatch Batch(const std::vector<std::string>& metadata, std::vector<uint64_t> bounds) {
  // Item i gets id "id<i>" and a payload row of two bytes {i, 100 + i}, so kept rows show which
  // items survived; `bounds` become token_indices, the list boundaries.
  CandidateBatch batch;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < metadata.size(); ++i) {
    batch.item_ids.push_back("id" + std::to_string(i));
    bytes.push_back(static_cast<uint8_t>(i));
    bytes.push_back(static_cast<uint8_t>(100 + i));
  }
  // No items give a default, 0 by 0 matrix rather than one of zero rows and 2 columns.
  batch.payloads = bytes.empty() ? Matrix<uint8_t>() : Matrix<uint8_t>(std::move(bytes), 2);
  batch.metadata = metadata;
  batch.token_indices = std::move(bounds);
  return batch;
}

TEST(FilterTest, SelectionKeepsEveryListInPlace) {
  // The bounds {0, 3, 5, 9} make three lists: items 0..2, 3..4 and 5..8.
  const CandidateBatch batch = Batch(std::vector<std::string>(9, "{}"), {0, 3, 5, 9});
  LogCapture log;
  // Keeping positions 1, 2 and 6 leaves 2, 0 and 1 items in the three lists, so the bounds become
  // {0, 2, 2, 3}; the middle list stays as an empty list rather than being dropped.
  const CandidateBatch kept = SelectCandidates(batch, {1, 2, 6}, Logger::Instance());
  EXPECT_EQ(kept.token_indices, (std::vector<uint64_t>{0, 2, 2, 3}));
  EXPECT_EQ(kept.item_ids, (std::vector<std::string>{"id1", "id2", "id6"}));
  EXPECT_EQ(kept.payloads.rows, 3u);
  EXPECT_EQ(kept.payloads.data, (std::vector<uint8_t>{1, 101, 2, 102, 6, 106}));
  EXPECT_EQ(kept.metadata.size(), 3u);

  // An empty selection empties every field, token_indices included, instead of leaving {0}.
  const CandidateBatch none = SelectCandidates(batch, {}, Logger::Instance());
  EXPECT_TRUE(none.item_ids.empty() && none.token_indices.empty() && none.metadata.empty());
  EXPECT_EQ(none.payloads.rows, 0u);
  EXPECT_EQ(none.payloads.cols, 0u);
}

TEST(FilterTest, SelectionRefusesPositionsOutsideTheBatch) {
  // One id fewer than there are metadata texts, so position 3 lies outside item_ids only.
  CandidateBatch batch = Batch({"{}", "{}", "{}", "{}"}, {0, 4});
  batch.item_ids.pop_back();
  LogCapture log;
  ExpectThrowWithMessage<std::out_of_range>([&] { SelectCandidates(batch, {0, 3}, Logger::Instance()); },
                                            "Index out of bounds while filtering item_ids");
  batch = Batch({"{}", "{}"}, {0, 2});
  // One payload row of two bytes, so position 1 lies outside the payloads only.
  batch.payloads = Matrix<uint8_t>(std::vector<uint8_t>{1, 2}, 2);
  ExpectThrowWithMessage<std::out_of_range>([&] { SelectCandidates(batch, {1}, Logger::Instance()); },
                                            "Index out of bounds while filtering payloads");
  // Each refusal logs its message once at CRITICAL.
  EXPECT_EQ(log.Messages("CRITICAL"), (std::vector<std::string>{"Index out of bounds while filtering item_ids",
                                                                "Index out of bounds while filtering payloads"}));
}

// Small batches run on the calling thread and large ones on the team; both
// report failures as a sequential pass would.
class MatchingPositionsSizes : public ::testing::TestWithParam<size_t> {};

// Sizes 0 and 7 stay on the calling thread; 5000 and 20011 reach the team.
TEST_P(MatchingPositionsSizes, EvaluatesEveryItemInOrder) {
  const size_t n = GetParam();
  std::vector<std::string> metadata(n);
  std::vector<uint32_t> expected;
  for (size_t i = 0; i < n; ++i) {
    // Every third text is left empty, so it has no "even" field and is not kept; the expected list
    // is the even i not divisible by 3.
    if (i % 3 == 0) continue;  // empty text: no fields
    metadata[i] = R"({"i": )" + std::to_string(i) + R"(, "even": )" + (i % 2 == 0 ? "true" : "false") + "}";
    if (i % 2 == 0) expected.push_back(static_cast<uint32_t>(i));
  }
  const FilterMatcher matcher(ParseFilter(R"({"even": true})"));
  EXPECT_EQ(MatchingPositions(matcher, metadata), expected);

  // The first failing item decides the error; the type error of item 5 is
  // raised although later items fail too.
  const FilterMatcher failing(ParseFilter(R"({"i": {"$exists": 7}})"));
  std::vector<std::string> texts(n, R"({"i": 1})");
  // Bounded by n so that the size 0 and 7 cases stay within the vector.
  for (size_t i = 0; i < 5 && i < n; ++i) texts[i] = "{}";
  if (n > 5) {
    EXPECT_THROW(MatchingPositions(failing, texts), Json::type_error);
    // A text that is not JSON wins over an earlier evaluation failure.
    texts.back() = R"({"i": NaN})";
    LogCapture log;
    try {
      MatchingPositions(failing, texts);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "Invalid JSON string provided: syntax error while parsing value - invalid literal at byte 7");
      EXPECT_EQ(log.Messages("CRITICAL"), std::vector<std::string>{e.what()});
    }
  }
}

// 20011 is not a multiple of any small team size, so the last share is uneven.
INSTANTIATE_TEST_SUITE_P(Filter, MatchingPositionsSizes, ::testing::Values(0, 7, 5000, 20011));

// Post-filtering of lists read where they lie must give what filtering the
// merged batch of the same lists gives: the same kept items, numbered and
// laid out alike, or the same failure, chosen as one pass in item order
// would choose it, with the same log lines.
struct ListsCase {
  std::string label;
  std::string filter;
  // Empty lists are allowed.
  std::vector<uint64_t> sizes;  // items per list
  // The metadata text of item g (numbered across the lists); lists in
  // `without_metadata` have none.
  std::string (*text)(uint64_t g);
  // Indices into `sizes`.
  std::vector<uint64_t> without_metadata;
};

// Prints only the label, not the function pointer, when a case fails.
void PrintTo(const ListsCase& c, std::ostream* os) { *os << c.label; }

// The lists of a case, as views over arrays of their own, and their merged batch.
struct ListsFixture {
  // g numbers items across lists; each item's vector is (g, -g), so any vector names its item.
  explicit ListsFixture(const ListsCase& c) {
    uint64_t g = 0;
    merged.token_indices.push_back(0);
    std::vector<uint8_t> bytes;
    for (uint64_t j = 0; j < c.sizes.size(); ++j) {
      const bool has_metadata =
          std::find(c.without_metadata.begin(), c.without_metadata.end(), j) == c.without_metadata.end();
      // The rows keep pointers into these inner vectors; when the outer vectors grow,
      // std::vector's noexcept move carries each inner buffer along, so the pointers stay valid.
      ids.emplace_back();
      texts.emplace_back();
      vectors.emplace_back();
      for (uint64_t i = 0; i < c.sizes[j]; ++i, ++g) {
        ids[j].push_back("id" + std::to_string(g));
        // A list without metadata still has empty texts in the merged batch, matching the null
        // metadata pointer given to its rows.
        texts[j].push_back(has_metadata ? c.text(g) : "");
        vectors[j].push_back(static_cast<float>(g));
        vectors[j].push_back(-static_cast<float>(g));
      }
      ListRows rows;
      rows.count = c.sizes[j];
      // An empty list keeps the default pointers.
      if (rows.count != 0) {
        rows.ids = ids[j].data();
        rows.metadata = has_metadata ? texts[j].data() : nullptr;
        rows.vectors = vectors[j].data();
      }
      lists.Add(rows, nullptr);
      merged.item_ids.insert(merged.item_ids.end(), ids[j].begin(), ids[j].end());
      merged.metadata.insert(merged.metadata.end(), texts[j].begin(), texts[j].end());
      const auto* first = reinterpret_cast<const uint8_t*>(vectors[j].data());
      bytes.insert(bytes.end(), first, first + vectors[j].size() * sizeof(float));
      // Cumulative item counts, starting from 0, as the list bounds.
      merged.token_indices.push_back(g);
    }
    lists.set_dimension(2);
    // Each merged payload row holds the two floats of one vector, 8 bytes.
    merged.payloads = Matrix<uint8_t>(std::move(bytes), 2 * sizeof(float));
  }

  std::vector<std::vector<std::string>> ids, texts;
  std::vector<std::vector<float>> vectors;
  CandidateLists lists;
  CandidateBatch merged;
};

// The kept items, or the failure's type and message, and the CRITICAL lines.
template <typename Call>
std::string Outcome(Call&& call) {
  LogCapture log;
  std::string out;
  try {
    for (uint32_t item : call()) out += std::to_string(item) + " ";
  } catch (const std::exception& e) {
    out = std::string(typeid(e).name()) + ": " + e.what();
  }
  for (const std::string& line : log.Messages("CRITICAL")) out += "\nCRITICAL " + line;
  return out;
}

class MatchingItemsOfLists : public ::testing::TestWithParam<ListsCase> {};

TEST_P(MatchingItemsOfLists, FilterAsTheMergedBatch) {
  const ListsCase& c = GetParam();
  ListsFixture f(c);
  const FilterMatcher matcher(ParseFilter(c.filter));
  // The merged batch gives the reference outcome; reading the lists in place must give the
  // identical string.
  const std::string merged = Outcome([&] { return MatchingPositions(matcher, f.merged.metadata); });
  EXPECT_EQ(Outcome([&] { return MatchingItems(matcher, f.lists); }), merged);
  // Cases whose label says they fail must fail; a failure outcome holds ':' after the type name.
  const bool fails = c.label.find("fail") != std::string::npos || c.label.find("unparsable") != std::string::npos;
  EXPECT_EQ(merged.find(':') != std::string::npos, fails) << merged;
  if (merged.find(':') != std::string::npos) return;  // a failure

  const std::vector<uint32_t> items = MatchingItems(matcher, f.lists);
  // The same items selected from the merged batch and from the lists must agree on count, bounds,
  // ids and metadata.
  const CandidateBatch want = SelectCandidates(f.merged, items, Logger::Instance());
  const CandidateLists got = SelectItems(f.lists, items, Logger::Instance());
  ASSERT_EQ(got.size(), want.item_ids.size());
  // With nothing kept, the merged selection has empty token_indices, so the bounds are compared
  // only when items remain.
  if (!items.empty()) {
    EXPECT_EQ(got.token_indices(), want.token_indices);
  }
  for (uint64_t item = 0; item < got.size(); ++item) {
    EXPECT_EQ(got.Id(item), want.item_ids[item]);
    EXPECT_EQ(got.Metadata(item), want.metadata[item]);
  }
  for (uint64_t j = 0; j < got.n_lists(); ++j) {
    const ListRows& rows = got.list(j);
    // Every vector is read where it lies, through the row table if any.
    for (uint64_t i = 0; i < rows.count; ++i) {
      const uint64_t item = got.token_indices()[j] + i;
      // A list kept in part reads its rows through kept_rows; without a row table, item i is row
      // i.
      const uint64_t row = rows.kept_rows == nullptr ? i : rows.kept_rows[i];
      float vector[2];
      std::memcpy(vector, want.payloads.Row(item), sizeof(vector));
      EXPECT_EQ(rows.vectors[2 * row], vector[0]);
      EXPECT_EQ(rows.vectors[2 * row + 1], vector[1]);
    }
    // Selection never copies vectors: the rows point at the original list's array.
    if (rows.count != 0) EXPECT_EQ(rows.vectors, f.lists.list(j).vectors);
    // A list kept whole is the list itself, read where it lies.
    if (rows.count != 0 && rows.count == f.lists.list(j).count) {
      EXPECT_EQ(rows.ids, f.lists.list(j).ids);
      EXPECT_EQ(rows.vectors, f.lists.list(j).vectors);
      EXPECT_EQ(rows.kept_rows, nullptr);
    }
  }

  // Filtering a selection again reads it through its row table.
  const FilterMatcher again(ParseFilter(R"({"i": {"$lt": 5000}})"));
  const std::vector<uint32_t> twice = MatchingPositions(again, want.metadata);
  EXPECT_EQ(MatchingItems(again, got), twice);
  const CandidateBatch want_twice = SelectCandidates(want, twice, Logger::Instance());
  const CandidateLists got_twice = SelectItems(got, twice, Logger::Instance());
  ASSERT_EQ(got_twice.size(), want_twice.item_ids.size());
  for (uint64_t item = 0; item < got_twice.size(); ++item) {
    EXPECT_EQ(got_twice.Id(item), want_twice.item_ids[item]);
    EXPECT_EQ(got_twice.Metadata(item), want_twice.metadata[item]);
  }
}

// Metadata {"i": g}, which the "some", "none" and "every" filters read.
std::string Numbered(uint64_t g) { return R"({"i": )" + std::to_string(g) + "}"; }
// Item 800 (second list) fails with a type error and item 4000 (fourth)
// with the evaluator's own error; items 100 and 6000 are not JSON.
std::string FailingAt(uint64_t g) {
  // With kTwoFailures, {"a": 1} makes $exists 7 raise a type error at item 800, in the second
  // list.
  if (g == 800) return R"({"a": 1})";
  // {"b": 1} makes $type "bogus" raise the evaluator's own error at item 4000, in the fourth list.
  if (g == 4000) return R"({"b": 1})";
  return Numbered(g);
}
std::string FailingAndUnparsable(uint64_t g) {
  // A parse failure in the fifth list, after both evaluation failures.
  if (g == 6000) return R"({"i": NaN})";
  // A parse failure in the first list, before every other failure.
  if (g == 100) return R"([1,,])";
  return FailingAt(g);
}
// Keeps item 100 valid, so the only parse failure is item 6000, after the evaluation failure at
// item 800, and it must still be the one reported.
std::string FailingThenUnparsable(uint64_t g) { return g == 100 ? Numbered(g) : FailingAndUnparsable(g); }

// Items without "a" or "b" match neither branch and raise nothing, so only the items FailingAt
// chooses fail.
const char kTwoFailures[] = R"({"$or": [{"a": {"$exists": 7}}, {"b": {"$type": "bogus"}}]})";

// Sizes of 700, 1500 and 5000 spread lists over several blocks, while 0, 3 and 9 give empty and
// small lists. "some" keeps items 1, 5, 650 and 701 plus everything from 2203 on, so some lists
// are kept in part and others whole; "every" keeps all items even in lists without metadata.
INSTANTIATE_TEST_SUITE_P(
    Filter, MatchingItemsOfLists,
    ::testing::Values(
        // Kept in part, emptied and kept whole, across blocks and lists.
        ListsCase{"some", R"({"$or": [{"i": {"$in": [1, 5, 650, 701]}}, {"i": {"$gte": 2203}}]})", {700, 3, 0, 1500, 5000, 9},
                  Numbered, {5}},
        ListsCase{"none", R"({"i": {"$lt": 0}})", {700, 3, 0, 1500, 5000}, Numbered, {}},
        ListsCase{"every", R"({"z": {"$exists": false}})", {700, 3, 0, 1500, 5000, 9}, Numbered, {1, 5}},
        ListsCase{"no_items", R"({"i": 1})", {0, 0}, Numbered, {}},
        ListsCase{"first_evaluation_failure", kTwoFailures, {700, 3000, 10, 1500}, FailingAt, {}},
        ListsCase{"unparsable_after_failure", kTwoFailures, {700, 3000, 10, 1500, 2000}, FailingThenUnparsable, {}},
        ListsCase{"first_unparsable", kTwoFailures, {700, 3000, 10, 1500, 2000}, FailingAndUnparsable, {}}),
    [](const ::testing::TestParamInfo<ListsCase>& info) { return info.param.label; });

}  // namespace filter_test
}  // namespace tavrel

namespace tavrel {
namespace filter_test {

TEST(PrunedDocumentTest, KeepsOnlyTheMembersTheFilterReads) {
  const Json filter =
      Json::parse(R"({"$or": [{"a.b": 1}, {"$not": {"$gt": 5}}, {"$and": {"k": {"c": {"$in": [1]}}}}, 5]})");
  // Only the first segment of each field path is kept, sorted and without repeats. "a.b" gives
  // "a"; the $gt inside $not is read as a field. The members of an object operand of $and are
  // taken as sub-filters, giving "c" but not "k", and the bare 5 adds nothing.
  const std::vector<std::string> fields = RootFieldsOf(filter);
  EXPECT_EQ(fields, (std::vector<std::string>{"$gt", "a", "c"}));
  Json document;
  std::string error;
  ASSERT_TRUE(ParsePrunedDocument(
      R"({"a": {"b": [1, {"x": [2]}], "z": null}, "b": {"deep": [[1]]}, "c": "s", "a": {"b": 2}, "d": [1]})", fields,
      document, error));
  // Members not listed are dropped with their values, however deep, and of the two "a" members the
  // later one is kept.
  EXPECT_EQ(document, Json::parse(R"({"a": {"b": 2}, "c": "s"})"));  // a later repeat of a key wins, as in a full parse
  // A top-level array is pruned to an empty array; scalars, null and {} come back as a full parse
  // gives them.
  for (const std::string other : {"[1, {\"a\": 1}]", "7", "\"a\"", "null", "{}"}) {
    ASSERT_TRUE(ParsePrunedDocument(other, fields, document, error));
    const Json full = Json::parse(other);
    EXPECT_EQ(document, full.is_array() ? Json::array() : full) << other;
  }
  // A refusal names the kind of error and its byte, never the text.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"{\"a\": 1", "syntax error while parsing object - unexpected end of input; expected '}' at byte 8"},
      {"{\"x\": NaN}", "syntax error while parsing value - invalid literal at byte 7"},
      {"{\"x\": 1e400}", "number out of range at byte 11"},
      {"[\"\\ud800\"]",
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF at byte 9"},
      {"{} {}", "syntax error while parsing value - unexpected '{'; expected end of input at byte 4"},
  };
  // Each refusal returns false with nlohmann's error text and byte position, and a full parse of
  // the same text throws too, so pruning refuses exactly what a full parse refuses.
  for (const auto& [bad, refusal] : refusals) {
    EXPECT_FALSE(ParsePrunedDocument(bad, fields, document, error));
    EXPECT_EQ(error, refusal) << bad;
    EXPECT_THROW(Json::parse(bad).type(), Json::exception) << bad;
  }
}

}  // namespace filter_test
}  // namespace tavrel
