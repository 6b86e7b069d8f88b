// What pre-filtering of one index keeps between queries: the field
// summaries it read, decoded, and per filter text the lists it kept.
//
// All of it was read while the stored counter map held one value, the
// stamp. Every writer stores the counter map again, sealed under a fresh IV,
// after it widens a summary and before its items can be found, so while the
// stored bytes equal the stamp no summary has changed since it was read; a
// write by any process shows as other bytes and everything is read again.
// What the owner cannot see in those bytes is its own doing: it calls
// Forget before it writes and whenever its codebooks change.
//
// Memory is bounded: past kMaxHeldBytes of decoded summaries (looked at
// when a query begins, so one query's summaries stay while it judges), or
// kMaxFilters filters or kMaxHeldBytes of their restricted codebooks, that
// part is dropped whole and made again when asked for.
//
// Threading: none; the owning index's mutex guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "filter/field_summary.h"
#include "filter/prefilter.h"

namespace tavrel {

class PrefilterCache {
 public:
  static constexpr size_t kMaxHeldBytes = size_t{64} << 20;
  static constexpr size_t kMaxFilters = 256;

  // What a filter text kept, and the fields it names that have no stored
  // summary (each query warns about them again).
  struct Judged {
    std::shared_ptr<const KeptLists> kept;
    std::vector<std::string> unsummarised;
  };

  // Keeps what is held when `stamp` (the stored counter map's bytes, empty
  // when none is stored) is the stamp it was read under; otherwise forgets
  // it all and takes `stamp` for what is read next. An empty stamp never
  // matches: without a counter map the lists are being emptied or filled.
  // Called once at the start of each judgement.
  void Check(const std::vector<uint8_t>& stamp);
  void Forget();

  // The judgement of `filter_text` made under the current stamp, or null.
  const Judged* Find(const std::string& filter_text) const;
  void Remember(const std::string& filter_text, Judged judged);

  // Of `paths`, those whose summaries are not held (neither decoded nor
  // known to be absent), in order.
  std::vector<std::string> Missing(const std::set<std::string>& paths) const;
  // Holds a decoded summary, or notes that `path` has none stored.
  void Hold(const std::string& path, FieldSummaryMap summary);
  void HoldAbsent(const std::string& path);
  bool IsAbsent(const std::string& path) const { return absent_.count(path) != 0; }
  // Every held summary by path; paths without one are not in it.
  const MetadataSummaryMap& summaries() const { return summaries_; }

 private:
  std::vector<uint8_t> stamp_;
  MetadataSummaryMap summaries_;
  std::set<std::string> absent_;
  size_t summary_bytes_ = 0;
  std::unordered_map<std::string, Judged> judged_;
  size_t kept_bytes_ = 0;
};

}  // namespace tavrel
