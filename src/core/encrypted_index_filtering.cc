// Metadata filtering as this build offers it: the empty filter only. Every
// list and every candidate passes it; any other filter is refused, so no
// query ever answers as if a filter it cannot apply had been applied.
#include <nlohmann/json.hpp>

#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/encrypted_index.h"

namespace tavrel {

namespace {

constexpr const char* kFiltersUnavailable = "Metadata filters are not available in this build yet.";

// The empty text, JSON null, and an empty object or array name no condition.
bool IsEmptyFilter(const std::string& filters) {
  if (filters.empty()) return true;
  const nlohmann::json parsed = nlohmann::json::parse(filters, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return false;
  return parsed.is_null() || ((parsed.is_object() || parsed.is_array()) && parsed.empty());
}

[[noreturn]] void RefuseFilters(Logger& logger) {
  logger.Error(kFiltersUnavailable);
  throw std::invalid_argument(kFiltersUnavailable);
}

}  // namespace

PreFilterResult EncryptedIndex::PreFiltering(const std::string& filters) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  logger->Info("PreFiltering");
  if (!IsEmptyFilter(filters)) RefuseFilters(*logger);
  PreFilterResult result;
  result.quantizer = *quantizer;
  const std::vector<Codebook>& coarse = quantizer->coarse_codebooks;
  const int32_t n_lists = coarse.empty() ? 0 : coarse.front().n_centroids;
  result.lists.resize(n_lists > 0 ? static_cast<size_t>(n_lists) : 0);
  std::iota(result.lists.begin(), result.lists.end(), 0u);
  return result;
}

CandidateBatch EncryptedIndex::PostFiltering(CandidateBatch batch, const std::string& filters) const {
  if (IsEmptyFilter(filters)) return batch;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  logger->Info("PostFiltering");
  RefuseFilters(*logger);
}

void EncryptedIndex::CheckMetadataTexts(const std::vector<std::string>& metadata) const {
  // Summaries are built from parsed metadata, so a text that does not parse
  // would fail the re-insertion of a training after the stores are cleared.
  for (const std::string& text : metadata) {
    if (text.empty() || nlohmann::json::accept(text)) continue;
    const std::string message = "Error updating metadata: an item's metadata is not valid JSON.";
    logger->Error(message);
    throw std::invalid_argument(message);
  }
}

}  // namespace tavrel
