// Metadata filters: the JSON filter language a query may carry, and its
// exact evaluation against items' metadata documents.
//
// A filter is a JSON object. Keys "$and", "$or", "$nor" (an array of
// sub-filters each) and "$not" (one sub-filter) are logical; every other key
// is a dotted field path whose value is its condition: an object of
// operators ("$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$exists",
// "$regex", "$in", "$nin", "$type") or a bare value meaning {"$eq": value}.
// Objects are visited in ascending key order (nlohmann's default map), and
// evaluation stops at the first member that fails, so an error a later
// member would raise does not occur.
//
// Errors: bad filters are std::invalid_argument (ParseFilter: the JSON
// parser's text, or a validation message logged at ERROR). A "$regex"
// operand that does not compile refuses the whole filter before any
// document is tested. The evaluator's own errors (an unknown operator in a
// sub-filter, a bad "$type" name, a search that exceeds its budget) are
// logged at CRITICAL, as one line, and thrown as std::invalid_argument; a
// wrongly typed operand raises the JSON library's type_error and a scalar
// sub-filter its invalid_iterator error, unlogged.
// Filters and metadata nested deeper than kMaxJsonDepth levels are refused
// with std::invalid_argument.
//
// Numbers compare as json_numbers.h says: two integers by exact value,
// anything else as doubles.
//
// Threading: everything here is reentrant. A FilterMatcher is read-only
// once built and may be shared by threads, each with its own RegexScratch.
// MatchingPositions and MatchingItems take one thread of the OpenMP team per
// millisecond or so of work (a few probed lists run on the calling thread).
// MatchingItems also writes the filter memos of the cached blocks it reads,
// so calls over the same blocks must not overlap (the index's lock orders
// its queries).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/logger.h"
#include "engine/candidate_lists.h"
#include "engine/engine_types.h"

struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;

namespace tavrel {

using Json = nlohmann::json;

// Deepest nesting of objects and arrays accepted in a filter or a metadata
// document ({"a": 1} is one level); deeper values are refused rather than
// walked by recursion without bound.
inline constexpr size_t kMaxJsonDepth = 128;

// ---- parsing, normal form, validation ---------------------------------------

// The filter in `text`, parsed, normalised and validated. The empty text
// gives {}; the texts null, {} and [] are returned as parsed, unvalidated.
// Refused with std::invalid_argument: text that is not one strict JSON value
// (also a number beyond a double) as "Invalid JSON format for filters: " +
// the parser's message (not logged); nesting deeper than kMaxJsonDepth; and
// every ValidateFilters failure.
Json ParseFilter(const std::string& text);

// Rewrites `filter` in place so that every field condition is an object with
// an operator key: a bare value v, or an object without '$' keys, becomes
// {"$eq": v}. Operands of the comparison operators are left as written.
// Refuses nesting deeper than kMaxJsonDepth (std::invalid_argument).
void NormalizeFilter(Json& filter);

// Checks the top level of a normalised filter: an object of exactly one
// member, either a logical key (its value is not examined) or a field whose
// condition is one comparison operator with a non-null, non-empty operand.
// Failures are logged at ERROR and thrown as std::invalid_argument.
void ValidateFilters(const Json& filter);

// True for the values that name no condition: null, {} and [].
bool IsEmptyFilter(const Json& filter);

// ---- evaluation ---------------------------------------------------------------

// The value at dotted `path` in `document`, or nullptr when the path leads
// nowhere or ends at null (a missing field). Each segment names a member of
// an object; segments never index arrays; empty segments name the empty key.
const Json* FindFieldPath(const Json& document, const std::string& path);

// Per-thread working memory of regular-expression matching; create one per
// thread and reuse it across items. Allocates nothing until a "$regex" runs.
class RegexScratch {
 public:
  RegexScratch() noexcept = default;
  ~RegexScratch();
  RegexScratch(const RegexScratch&) = delete;
  RegexScratch& operator=(const RegexScratch&) = delete;

 private:
  friend class Regex;
  pcre2_real_match_data_8* match_data_ = nullptr;
  pcre2_real_match_context_8* match_context_ = nullptr;
};

class Regex;
class ValueSet;
struct EqualityGroups;

// A filter made ready for evaluating many documents. Building it compiles
// every "$regex" operand once (a string under "$regex" in a field's
// condition, reached through logical members as evaluation reaches them)
// and refuses the filter when one does not compile, whether or not a
// string would reach it ("Invalid regex pattern: " + pattern + "\nError: "
// + PCRE2's message, std::invalid_argument, not logged). Each search is
// bounded on its own (see regex.h): one that exceeds its budget fails with
// "Regex pattern exceeded the match limits: ". "$in" and "$nin" operands
// of many values, and "$or"/"$nor" members made of many equalities, are
// looked up in hashed sets built here. Building refuses nesting deeper than
// kMaxJsonDepth + 1 levels (normalisation adds at most one level to a
// filter of kMaxJsonDepth as written). Neither copyable nor movable (it
// points into its filter).
class FilterMatcher {
 public:
  explicit FilterMatcher(Json filter);
  ~FilterMatcher();
  FilterMatcher(const FilterMatcher&) = delete;
  FilterMatcher& operator=(const FilterMatcher&) = delete;

  const Json& filter() const { return filter_; }
  // The names of the top-level document members the filter can read (the
  // first segments of its field paths), sorted.
  const std::vector<std::string>& root_fields() const { return root_fields_; }

  // True when `document` satisfies the filter. Own errors are thrown without
  // a log line (callers log them; see MatchesFilter).
  bool Matches(const Json& document, RegexScratch& scratch) const;

 private:
  void PrepareEqualities(const Json& members);
  bool MatchesAt(const Json& filter, const Json& document, RegexScratch& scratch, size_t depth) const;
  bool FieldHolds(const std::string& path, const Json& condition, const Json& document,
                  RegexScratch& scratch) const;
  bool OperatorHolds(const std::string& op, const Json& operand, const Json& value,
                     RegexScratch& scratch) const;
  bool InOperand(const Json& operand, const Json& value) const;
  bool RegexHolds(const Json& operand, const std::string& subject, RegexScratch& scratch) const;

  Json filter_;
  std::vector<std::string> root_fields_;
  std::unordered_map<std::string, std::unique_ptr<Regex>> patterns_;  // by pattern text
  std::unordered_map<const Json*, const Regex*> regex_of_operand_;     // "$regex" operands of filter_
  std::unordered_map<const Json*, std::unique_ptr<ValueSet>> value_sets_;  // large "$in"/"$nin" operands
  std::unordered_map<const Json*, std::unique_ptr<EqualityGroups>> equalities_;  // "$or"/"$nor" values
};

// Refuses a filter one of whose "$regex" operands does not compile, as
// FilterMatcher's constructor does, with the refusal logged at CRITICAL.
// Nothing is matched.
void CheckRegexPatterns(const Json& filter);

// Logs an error of the filter at CRITICAL as one line (line breaks in the
// message are written as "\n").
void LogFilterError(const std::string& message);

// One-shot evaluation of a normalised filter on one document: true when the
// document satisfies it. The evaluator's own errors are logged at CRITICAL.
bool MatchesFilter(const Json& filter, const Json& document);

// ---- metadata ---------------------------------------------------------------

// An item's metadata document: {} for the empty text, else the parsed text
// (any JSON value; one that is not an object has no fields). A text that is
// not JSON is refused with std::invalid_argument "Invalid JSON string
// provided: " + the parser's message, logged at CRITICAL.
Json ParseMetadata(const std::string& text);

// Refuses, with std::invalid_argument (not logged), a non-empty metadata
// text that could not be parsed later: not one strict JSON value (NaN,
// Infinity, a lone surrogate escape, a number beyond a double) or nested
// deeper than kMaxJsonDepth. The empty text passes. No document is built.
void CheckMetadataText(const std::string& text);

// ---- post-filtering -----------------------------------------------------------

// Ascending positions of the metadata texts whose document matches. Every
// text is parsed before an evaluation failure counts: a text that does not
// parse fails the call (as ParseMetadata) even after an earlier item's
// evaluation failed; otherwise the failure of the lowest failing position is
// thrown (own errors logged at CRITICAL). More than UINT32_MAX texts are
// refused with std::length_error. Large batches run on the OpenMP team.
std::vector<uint32_t> MatchingPositions(const FilterMatcher& matcher, const std::vector<std::string>& metadata);

// The same over lists read where they lie: the ascending numbers of the
// matching items, numbered across the lists as CandidateLists numbers them,
// with every failure and its precedence as MatchingPositions over the
// lists' texts one after another (a list without metadata gives empty
// texts). More than UINT32_MAX items are refused with std::length_error.
// A list that is a whole cached block remembers in its filter memo what a
// successful call's filter kept of it, and a later call with the same
// filter (the same normal form) reads its texts again only once rows were
// added to it.
std::vector<uint32_t> MatchingItems(const FilterMatcher& matcher, const CandidateLists& lists);

// The items of `lists` numbered `items` (ascending), in that order, with
// every list keeping its place, numbered as SelectCandidates would number
// them in the merged batch of the same lists; no items give the lists of no
// items. Nothing is copied: a list kept whole is passed on, a list kept in
// part views its ids, metadata and vectors where they lie through a table
// of its kept rows (ascending). The result keeps `lists` alive. Refused: an item
// out of range or out of order (std::out_of_range "Index out of bounds while
// filtering item_ids", logged at CRITICAL through `logger`).
CandidateLists SelectItems(CandidateLists lists, const std::vector<uint32_t>& items, Logger& logger);

// The items of `batch` at `positions` (ascending), in that order, with every
// list keeping its place (a list left without items keeps an empty range);
// no positions give the batch of no items (no token_indices entries).
// Refused: a position outside the ids, the metadata or the payload rows
// (std::out_of_range, logged at CRITICAL through `logger`), a payload width
// of 0 with items kept (std::invalid_argument).
CandidateBatch SelectCandidates(const CandidateBatch& batch, const std::vector<uint32_t>& positions, Logger& logger);

}  // namespace tavrel
