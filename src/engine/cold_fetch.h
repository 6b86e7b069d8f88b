// The cold fetch: the rows of lists no cache holds, read from the stores in
// steps, each a function of cold_fetch.cc:
//   1. each entry's data key, read beside the label derivation where the
//      stores allow it (with in-process stores each entry's record is
//      viewed there too), else through the store call;
//   2. the records decrypted into slots, one per item, each parsed as it
//      is decrypted, while the calling thread orders the entries;
//   3. the lists marked whose items' records name another list;
//   4. the rows: the slots themselves in the usual case, else compacted
//      (unread items and repeated entries left out).
// Every list keeps its items in counter order; an item entered twice in
// one list (an id re-added to the same list) is kept at its first entry.
// The form the payloads take is the slots' type (engine/cold_fetch_slots.h).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/batch_score_slots.h"
#include "engine/cold_fetch_slots.h"
#include "engine/fetch_scratch.h"
#include "engine/fetched_lists.h"
#include "engine/list_seeds.h"
#include "engine/read_entries.h"

namespace tavrel {

// The lists to fetch: their ids, each one's counter (its number of
// entries), and the seeds of the lists, asked for only when some list has
// entries.
struct ColdFetchRequest {
  const std::vector<uint32_t>& lists;
  std::vector<uint32_t> counts;
  std::function<SeedSelection()> select_seeds;
};

// `scratch` (the one `slots` were made with) holds the fetch's per-entry
// arrays; the rows' records (ScoreSlots, BatchScoreSlots) are moved out of
// it. Items whose record is gone (deleted by id) or unreadable are left out,
// the unreadable ones counted in one warning. Throws store and cipher
// failures, after wiping the slots' payloads.
FetchedLists FetchCold(const EntrySource& from, const ColdFetchRequest& request, RowSlots& slots,
                       FetchScratch& scratch);
FetchedLists FetchCold(const EntrySource& from, const ColdFetchRequest& request, BlockSlots& slots,
                       FetchScratch& scratch);
FetchedLists FetchCold(const EntrySource& from, const ColdFetchRequest& request, ScoreSlots& slots,
                       FetchScratch& scratch);
FetchedLists FetchCold(const EntrySource& from, const ColdFetchRequest& request, BatchScoreSlots& slots,
                       FetchScratch& scratch);

}  // namespace tavrel
