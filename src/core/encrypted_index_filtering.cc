// Metadata filtering wired to the index: the exact filter on fetched
// candidates, and the choice of lists before probing. Field summaries are
// not kept yet, so every list stays a candidate for any valid filter.
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/encrypted_index.h"
#include "filter/filter.h"

namespace tavrel {

PreFilterResult EncryptedIndex::PreFiltering(const std::string& filters) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  logger->Info("PreFiltering");
  // Parsed and validated as post-filtering will, so a bad filter is refused
  // before any list is fetched.
  const Json filter = ParseFilter(filters);
  if (!IsEmptyFilter(filter)) ValidateFilters(filter);
  PreFilterResult result;
  result.quantizer = *quantizer;
  const std::vector<Codebook>& coarse = quantizer->coarse_codebooks;
  const int32_t n_lists = coarse.empty() ? 0 : coarse.front().n_centroids;
  result.lists.resize(n_lists > 0 ? static_cast<size_t>(n_lists) : 0);
  std::iota(result.lists.begin(), result.lists.end(), 0u);
  return result;
}

CandidateBatch EncryptedIndex::PostFiltering(CandidateBatch batch, const std::string& filters) const {
  Json filter = ParseFilter(filters);
  if (IsEmptyFilter(filter)) return batch;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  logger->Info("PostFiltering");
  if (batch.metadata.empty()) return CandidateBatch();
  const FilterMatcher matcher(std::move(filter));
  return SelectCandidates(batch, MatchingPositions(matcher, batch.metadata), *logger);
}

void EncryptedIndex::UpdateMetadata(const std::vector<std::string>&, const ItemBatch&) {
  // Per-list summaries are not kept yet; pre-filtering keeps every list.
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
