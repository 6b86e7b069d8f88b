// Joins the lists served from the cache and the lists fetched from the
// stores into one CandidateBatch, in request order, and caches the fetched
// lists.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/list_cache.h"
#include "engine/engine_types.h"

namespace tavrel {

// What a merge joins.
struct MergeSources {
  const std::vector<uint32_t>& lists;  // the requested lists
  const CacheSplit& split;             // their cache split (hit blocks, missed ids)
  // The fetched rows of the missed lists, missed list k owning rows
  // token_indices[k] .. token_indices[k + 1].
  const CandidateBatch& fetched;
  // Per missed list, non-zero when it holds an item whose record names
  // another list (empty when unknown: then any may).
  const std::vector<uint8_t>& fetched_moved;
};

// Where a merge writes.
struct MergeTarget {
  CandidateBatch& merged;
  uint64_t rows;          // rows to allocate: hit entries plus fetched rows
  uint64_t payload_size;  // bytes per payload row
  ListCache& cache;       // takes each fetched list
  const std::vector<uint32_t>& counters;  // the lists' stored counters, which the cache keeps
};

// into.merged (token_indices sized to the request + 1, other fields
// empty) receives each list's rows in request order. An item met again in a
// later list of the request (an id re-added to another list) is kept only at
// its first occurrence (looked for only when some list of the request may
// share items), and the rows are trimmed to those written. Payload
// bytes are copied a run of consecutive rows at a time (a whole list when
// nothing in it is left out). Each fetched list is inserted whole into the
// cache as one block.
//
// Every failure is logged and thrown as std::runtime_error
// "Error in MergeResults: <text> current_result_index: <row>".
void MergeResults(const MergeSources& from, const MergeTarget& into);

}  // namespace tavrel
