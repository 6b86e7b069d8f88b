// Parsing a metadata text into only the members a filter can read. A filter
// looks fields up from the document's top level, so members whose names no
// field path of the filter starts with are checked for syntax but never
// built, which saves most of the allocation of a full parse. Post-filtering
// reads texts with MemberReader, which comes here for the texts its own
// pass does not take, so that refusals keep the parser's words.
#pragma once

#include <string>
#include <vector>

#include "filter/filter.h"

namespace tavrel {

// The first segments of every field path in filter position of `filter`
// (its own keys and those of the sub-filters its logical members hold),
// sorted and unique. Requires a filter checked against kMaxJsonDepth.
std::vector<std::string> RootFieldsOf(const Json& filter);

// Parses non-empty `text` as strict JSON into `document`, keeping of a
// top-level object only the members named in `fields` (and of an array
// nothing; an array has no fields). Returns false with the parser's message
// in `error` when the text is not one JSON value (a number beyond a double
// included); the message is the one a full parse would throw.
bool ParsePrunedDocument(const std::string& text, const std::vector<std::string>& fields, Json& document,
                         std::string& error);

}  // namespace tavrel
