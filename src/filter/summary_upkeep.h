// What one upsert into a trained index adds to the stored field summaries.
// The items' facts are folded per field path and list as they are read (no
// per-item records), then each path's stored buffer is widened by them.
// Summaries only grow: nothing here removes a list, a range or a hash.
//
// Threading: one caller per object; no shared state. Large upserts are
// summarised on the OpenMP team (the calling thread alone below a few
// hundred items); failures are rethrown on the calling thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "filter/field_summary.h"

namespace tavrel {

class SummaryUpdate {
 public:
  // Summarises metadata[i] (JSON text) under list_ids[i]; empty texts add
  // nothing. Refused: sizes that differ (std::invalid_argument). The first
  // failing item in item order decides the failure: a text that is not JSON
  // throws the JSON library's parse_error, a failing walk throws as
  // SummarizeItemMetadata.
  SummaryUpdate(const std::vector<std::string>& metadata, const std::vector<uint32_t>& list_ids);

  // The field paths the items hold, ascending byte-wise. Empty when no item
  // has a member (only {} documents, scalars, arrays of scalars).
  std::vector<std::string> Paths() const;

  // The buffer to store for `path` (one of Paths()), given what is stored there now
  // (empty when nothing): `stored` itself, byte for byte, when it already
  // covers every new fact, else the merged buffer. A stored buffer that does
  // not decode fails as DecodeStoredSummary.
  std::vector<uint8_t> Apply(const std::string& path, std::vector<uint8_t> stored) const;

  // The facts of one path in one list, folded over its occurrences.
  struct ListFacts {
    // Range every occurrence but a string or boolean folds into a summary.
    double merge_min;
    double merge_max;
    // Range of the occurrences whose own range is not the empty one: what a
    // stored range must already cover to need no rewrite.
    double test_min;
    double test_max;
    std::vector<uint32_t> hashes;  // every hash met; ascending and distinct once built
    ListFacts();
  };
  using PathFacts = std::map<uint32_t, ListFacts>;

 private:
  std::map<std::string, PathFacts> paths_;
};

}  // namespace tavrel
