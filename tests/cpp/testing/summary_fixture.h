// Test helper: field summaries written by hand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "filter/field_summary.h"

namespace tavrel::testing {

// The summary of `list` with range min..max and the hashes of `values`,
// ascending, as a merge leaves them.
inline FieldSummary SummaryOf(uint32_t list, double min, double max, const std::vector<std::string>& values = {}) {
  FieldSummary s;
  s.list_id = list;
  s.min = min;
  s.max = max;
  for (const std::string& v : values) s.value_hashes.push_back(Crc32OfString(v));
  std::sort(s.value_hashes.begin(), s.value_hashes.end());
  return s;
}

}  // namespace tavrel::testing
