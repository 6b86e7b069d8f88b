// Nesting depth of JSON values, measured without recursion, so that values
// too deep to walk recursively are refused before anything walks them.
#pragma once

#include <cstddef>
#include <string>

#include "filter/filter.h"

namespace tavrel {

// True when `value` nests objects and arrays more than `limit` levels deep
// ({"a": [1]} is two levels; a scalar none).
bool ExceedsDepth(const Json& value, size_t limit);

// Throws std::invalid_argument "<what> nested deeper than <kMaxJsonDepth>
// levels are not supported." (not logged).
[[noreturn]] void RefuseTooDeep(const std::string& what);

}  // namespace tavrel
