// Detection of ids that repeat an earlier id of the same batch.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tavrel {

// Positions of the first occurrence of every distinct id, ascending. Equal
// to 0 .. ids.size() - 1 exactly when no id repeats. Ids compare bytewise.
// Runs on a team sized by the number of ids.
std::vector<size_t> FirstOccurrences(const std::vector<std::string>& ids);

}  // namespace tavrel
