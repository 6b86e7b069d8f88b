// Metadata filtering wired to the index: the choice of lists before
// probing, from the stored field summaries, and the exact filter on fetched
// candidates.
#include <algorithm>
#include <iostream>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/encrypted_index.h"
#include "engine/index_engine.h"
#include "filter/fetch_filter.h"
#include "filter/field_summary.h"
#include "filter/filter.h"
#include "filter/prefilter.h"

namespace tavrel {

namespace {

void WarnUnsummarised(const std::vector<std::string>& fields) {
  for (const std::string& field : fields) {
    const std::string warning = "Warning: Empty metadata buffer for field '" + field + "'.";
    IndexLogger().Warning(warning);
    std::cerr << warning << std::endl;
  }
}

}  // namespace

PreFilterResult EncryptedIndex::PreFiltering(const std::string& filters) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  logger->Info("PreFiltering");
  // Parsed and validated as post-filtering will, so a bad filter is refused
  // before any list is fetched; its errors reach the caller as they are.
  const Json filter = ParseFilter(filters);
  // Every pattern compiles before any list is judged, as post-filtering
  // asks of an untrained index, so a bad one is refused in both states.
  CheckRegexPatterns(filter);
  const std::vector<Codebook>& coarse = quantizer->coarse_codebooks;
  const uint32_t n_lists = coarse.empty() ? 0 : static_cast<uint32_t>(std::max(coarse.front().n_centroids, 0));
  if (IsEmptyFilter(filter)) return PreFilterResult{EveryList(n_lists)};
  // Items without summaries could match in any list: post-filtering judges.
  if (unsummarised_items_) return PreFilterResult{EveryList(n_lists)};
  try {
    std::set<std::string> fields;
    CollectFilterFields(filter, fields);
    if (fields.empty()) return PreFilterResult{EveryList(n_lists)};
    // The stored counter map says whether what was read before is still
    // what is stored; read before any summary is.
    prefilter_cache_.Check(engine->StoredCounterMap());
    if (const PrefilterCache::Judged* judged = prefilter_cache_.Find(filters)) {
      WarnUnsummarised(judged->unsummarised);
      return PreFilterResult{judged->kept};
    }
    const std::vector<std::string> missing = prefilter_cache_.Missing(fields);
    if (!missing.empty()) {
      const std::vector<std::vector<uint8_t>> stored = engine->LoadCentroidMetadata(missing);
      for (size_t i = 0; i < missing.size(); ++i) {
        if (stored[i].empty()) {
          prefilter_cache_.HoldAbsent(missing[i]);
        } else {
          prefilter_cache_.Hold(missing[i], DecodeStoredSummary(stored[i]));
        }
      }
    }
    PrefilterCache::Judged judged;
    for (const std::string& field : fields) {
      if (prefilter_cache_.IsAbsent(field)) judged.unsummarised.push_back(field);
    }
    WarnUnsummarised(judged.unsummarised);
    ValidateFilters(filter);
    // Every list is judged, also those no summary mentions: an item without
    // the filter's fields may still match it.
    judged.kept = KeepLists(*quantizer, ListsThatMayMatch(prefilter_cache_.summaries(), filter, n_lists), n_lists);
    PreFilterResult result{judged.kept};
    prefilter_cache_.Remember(filters, std::move(judged));
    return result;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    LogCriticalAndThrow(*logger, "Error while pre-filtering: " + std::string(e.what()));
  }
}

CandidateLists EncryptedIndex::PostFiltering(CandidateLists lists, const std::string& filters) const {
  Json filter = ParseFilter(filters);
  if (IsEmptyFilter(filter)) return lists;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  logger->Info("PostFiltering");
  // Built before the candidates are looked at, so a pattern that does not
  // compile is refused with or without them.
  const std::unique_ptr<const FilterMatcher> matcher = LoggedMatcher(std::move(filter));
  if (lists.size() == 0) return CandidateLists();
  const std::vector<uint32_t> items = MatchingItems(*matcher, lists);
  return SelectItems(std::move(lists), items, *logger);
}

void EncryptedIndex::CheckMetadataTexts(const std::vector<std::string>& metadata) const {
  // A text the filter could not parse would make every filtered query that
  // fetches its item fail, so it is refused before anything is stored.
  // The log line leaves out the parser's message, which quotes the text.
  for (const std::string& text : metadata) {
    try {
      CheckMetadataText(text);
    } catch (const std::invalid_argument&) {
      logger->Error("Refused an item whose metadata is not valid JSON or is nested too deeply.");
      throw;
    }
  }
}

}  // namespace tavrel
