// The argument record of a search and the codes of the per-hit fields a
// query asks for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel {

// Per-hit fields besides the id. Distances are filled whatever the list
// holds; metadata texts only when it holds Metadata.
enum class IncludeField : int32_t { Distance = 0, Metadata = 1 };

struct QueryParams {
  uint64_t top_k = 0;            // hits wanted per query; above UINT32_MAX counts as UINT32_MAX
  uint64_t n_probes = 0;         // lists probed per query on a trained index
  std::vector<int32_t> include;  // IncludeField codes
  bool greedy = false;           // widen probing on a trained index
  std::string filters;           // filter JSON text; empty means no filter
};

}  // namespace tavrel
