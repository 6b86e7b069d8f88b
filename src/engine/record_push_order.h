// The order a write's records go to a DATA store that keeps its values in
// this process, which lays them out in the order they come: each storage
// batch's records list by list, so that the records of one list (counters
// rising) that come together lie together, and a cold query of the list
// reads them as one stream instead of a miss per record (bench/run.sh
// single-query, cold_floor_bench).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrel {

// For each run [r * run, min(n, (r + 1) * run)) of the n = lists.size()
// items: order[p] for p in the run is the offset in the run of the item
// whose record goes p-th, list by list (lists[k] < n_lists), items of one
// list in their own order. A run that holds one key twice keeps its own
// order, so that the later record wins. `order` is replaced. Runs are
// ordered on a team; nothing throws inside it.
void OrderRunsByList(const std::vector<uint32_t>& lists, const std::vector<uint64_t>& keys, uint64_t n_lists,
                     size_t run, std::vector<uint32_t>& order);

}  // namespace tavrel
