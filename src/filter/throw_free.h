// Which filters evaluate without raising an error on any document: what
// lets a caller leave an item's evaluation out when its outcome cannot
// matter, knowing that no error the evaluation would have raised is lost.
//
// Threading: reentrant.
#pragma once

#include "filter/filter.h"

namespace tavrel {

// True when FilterMatcher::Matches of normalised `filter` raises nothing
// of its own for any document (short of running out of memory): every
// sub-filter is an object, null or an empty array, and every field
// condition is a bare value or an object of "$eq", "$ne", "$gt", "$gte",
// "$lt", "$lte", "$in" and "$nin" with any operand, "$exists" with a
// boolean and "$type" with one of the type names it knows. "$regex" (whose
// searches have a budget), other operators and other operand kinds give
// false. Conservative: false says only that an error cannot be ruled out.
bool EvaluationNeverThrows(const Json& filter);

}  // namespace tavrel
