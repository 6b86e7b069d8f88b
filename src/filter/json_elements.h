#pragma once

#include "filter/filter.h"

namespace tavrel {

// Elements of a value as logical members and "$in"/"$nin" operands read
// them: an array's elements, an object's member values, nothing for null,
// the value itself otherwise. `visit` returns true to stop; the result says
// whether it did.
template <typename Visit>
bool AnyElement(const Json& value, Visit&& visit) {
  if (value.is_null()) return false;
  if (!value.is_structured()) return visit(value);
  for (const Json& element : value) {
    if (visit(element)) return true;
  }
  return false;
}

}  // namespace tavrel
