// Pre-filtering: which IVF lists may hold an item that matches a filter,
// judged from the stored field summaries alone, before any item is read.
//
// Sound by construction: a list is dropped only when its summaries prove
// that none of its items matches (the exact evaluator, MatchesFilter, has
// the last word on every item of a kept list). Hence:
//   - "$not" and "$nor" members pass: a summary cannot show that every item
//     fails their sub-filter;
//   - other keys beginning with '$' in filter position pass;
//   - a field member of a list without a summary entry for the field passes
//     exactly when its condition holds for an item lacking the field (the
//     exact evaluator's own rule, asked directly), and so does one whose
//     list has an entry, since some items of the list may lack the field;
//   - a field path beginning with '.' passes: its leading empty key is
//     summarised under another path, so no summary speaks for it.
// Where a summary can judge, the table is: "$eq" with a number d needs
// min <= d <= max, with a string or boolean its hash among the list's
// hashes; "$gt"/"$gte" need max >/>= d, "$lt"/"$lte" min </<= d (an integer
// d without an exact double is taken as the double below it against max,
// the one above it against min, so no exact integer match is lost); "$in"
// needs one value that passes "$eq", its values read as the exact evaluator
// reads them: an array's elements, an object's member values, any other
// operand as itself, none for null (an empty array or null passes none);
// a large operand is judged through sorted hashes and bounds rather than
// value by value. Every other operator and operand kind passes.
//
// Threading: reentrant; no shared state.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "filter/field_summary.h"
#include "filter/filter.h"
#include "search/codebook.h"

namespace tavrel {

// What pre-filtering keeps for one filter: the lists that may hold a match
// and the centroids probe selection reads for them. Shared by the queries
// that repeat the filter, so never changed once made.
struct KeptLists {
  std::vector<uint32_t> lists;  // ascending
  // True when `lists` is every list: the index's own codebook then serves
  // probe selection as it is, and `restricted` stays empty.
  bool every_list = false;
  // The coarse codebook restricted to `lists` (see RestrictQuantizerToLists).
  Quantizer restricted;
};

// Every list of an index of `n_lists` lists, read through its own codebook.
std::shared_ptr<const KeptLists> EveryList(uint32_t n_lists);

// The kept lists of `lists` (ascending): every list when that is all of
// them, else with the codebook restricted to them.
std::shared_ptr<const KeptLists> KeepLists(const Quantizer& quantizer, std::vector<uint32_t> lists,
                                           uint32_t n_lists);

// Adds the field paths whose summaries the judgement reads: the field keys
// at the top level and inside "$and"/"$or" at any depth, each joined below
// `prefix` (fields inside "$not"/"$nor" and under other '$' keys are not
// visited).
void CollectFilterFields(const Json& filter, std::set<std::string>& paths, const std::string& prefix = "");

// True when list `list_id` may hold an item that satisfies `filter`, given
// the loaded summaries of the collected fields (absent fields: no entry).
// A scalar or non-empty array sub-filter raises the JSON library's
// invalid_iterator error, as the exact evaluator does.
bool ListMayMatchFilter(const MetadataSummaryMap& summaries, const Json& filter, uint32_t list_id);

// The lists 0 .. n_lists - 1 that may match, ascending. Evaluates each
// field condition's missing-field outcome once for all lists.
std::vector<uint32_t> ListsThatMayMatch(const MetadataSummaryMap& summaries, const Json& filter, uint32_t n_lists);

// A copy of `quantizer` whose coarse codebooks keep only the centroids of
// `lists`, in that order (position p is list lists[p]); secondary codebooks
// are copied as they are. A list id beyond a codebook's rows is refused
// with std::out_of_range.
Quantizer RestrictQuantizerToLists(const Quantizer& quantizer, const std::vector<uint32_t>& lists);

}  // namespace tavrel
