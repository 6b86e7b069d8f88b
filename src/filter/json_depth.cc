/*
 * Measures how deeply a JSON value nests with an explicit stack instead of recursion, and builds
 * the refusal used when a value nests too deep.
 */
#include "filter/json_depth.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace tavrel {

bool ExceedsDepth(const Json& value, size_t limit) {
  std::vector<std::pair<const Json*, size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    // A structured node at depth d holds level d+1: for {"a": [1]} with limit 2, the object gives
    // 0+1 and the array 1+1, neither above 2.
    if (depth + 1 > limit) return true;
    for (const Json& child : *node) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

void RefuseTooDeep(const std::string& what) {
  throw std::invalid_argument(what + " nested deeper than " + std::to_string(kMaxJsonDepth) +
                              " levels are not supported.");
}

}  // namespace tavrel
