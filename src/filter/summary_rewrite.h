// A stored field summary buffer read where it lies, to fold an upsert's
// facts into it without decoding every list into a map: the change test
// looks up only the lists the upsert touches, and the rewrite copies the
// other lists' hash vectors as they are. The bytes written are those
// WriteFieldSummaryBuffer writes for the merged map.
//
// The stored form is one encrypted buffer per field path over all lists, so
// a change to one list still rewrites (and re-encrypts) the whole buffer;
// what this saves is the per-list decoding, allocation and re-encoding.
//
// Threading: plain functions over their arguments; no shared state.
#pragma once

#include <cstdint>
#include <vector>

#include "filter/summary_upkeep.h"

namespace tavrel {

// Folds one list's facts into its summary: the range widened (the facts'
// merge range leaves out strings and booleans), the hashes the ascending
// distinct union.
void MergeListFacts(FieldSummary& node, const SummaryUpdate::ListFacts& facts);

// A verified stored buffer (see VerifyStoredSummary) whose entries lie in
// strictly ascending list id, as WriteFieldSummaryBuffer writes them; not
// usable (usable() false) for any other order, which only a buffer from
// elsewhere can have, and which the map path handles.
class StoredSummary {
 public:
  // `bytes` must outlive the object and must have passed VerifyStoredSummary.
  explicit StoredSummary(const std::vector<uint8_t>& bytes);

  bool usable() const { return usable_; }
  // True when some fact is not yet in the buffer: a list without an entry,
  // a value outside its range (strings and booleans count, as the
  // non-numeric pair), or a hash it lacks.
  bool WidenedBy(const SummaryUpdate::PathFacts& facts) const;
  // The buffer with `facts` merged in: ranges widened, each touched list's
  // hashes the ascending distinct union, untouched lists as stored.
  std::vector<uint8_t> Merged(const SummaryUpdate::PathFacts& facts) const;

 private:
  const void* entries_ = nullptr;  // the root's entries vector, or null
  bool usable_ = false;
  size_t size_ = 0;  // of the stored bytes
};

}  // namespace tavrel
