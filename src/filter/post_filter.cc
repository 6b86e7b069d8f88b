// Post-filtering: which fetched candidates match, and the batch of those.
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "filter/filter.h"
#include "filter/pruned_document.h"

namespace tavrel {

namespace {

// Items per unit of parallel work, and the batch size from which the OpenMP
// team is used: below it, thread start-up costs more than it saves.
constexpr size_t kBlockItems = 512;
constexpr size_t kParallelItems = 4096;
constexpr size_t kNone = std::numeric_limits<size_t>::max();

struct BlockOutcome {
  std::vector<uint32_t> kept;
  size_t parse_failed_at = kNone;  // first text of the block that is not JSON
  std::string parse_error;
  size_t eval_failed_at = kNone;  // first item whose evaluation threw
  std::exception_ptr eval_error;
  std::exception_ptr other_error;  // anything else (std::bad_alloc)
};

// Parses and evaluates items [begin, end). After an evaluation failure the
// remaining texts are still parsed, since a text that is not JSON takes
// precedence over it.
void RunBlock(const FilterMatcher& matcher, const std::vector<std::string>& metadata, size_t begin, size_t end,
              RegexScratch& scratch, BlockOutcome& out) {
  try {
    const Json no_metadata = Json::object();
    Json document;
    for (size_t i = begin; i < end; ++i) {
      const std::string& text = metadata[i];
      // Only the members the filter can read are built.
      if (!text.empty() && !ParsePrunedDocument(text, matcher.root_fields(), document, out.parse_error)) {
        out.parse_failed_at = i;
        return;
      }
      if (out.eval_error) continue;
      try {
        if (matcher.Matches(text.empty() ? no_metadata : document, scratch)) {
          out.kept.push_back(static_cast<uint32_t>(i));
        }
      } catch (...) {
        out.eval_failed_at = i;
        out.eval_error = std::current_exception();
      }
    }
  } catch (...) {
    out.other_error = std::current_exception();
  }
}

}  // namespace

std::vector<uint32_t> MatchingPositions(const FilterMatcher& matcher, const std::vector<std::string>& metadata) {
  const size_t n = metadata.size();
  if (n > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("A candidate batch holds too many items to filter.");
  }
  const size_t blocks = (n + kBlockItems - 1) / kBlockItems;
  std::vector<BlockOutcome> outcomes(blocks);
  if (n < kParallelItems) {
    RegexScratch scratch;
    for (size_t b = 0; b < blocks; ++b) {
      RunBlock(matcher, metadata, b * kBlockItems, std::min(n, (b + 1) * kBlockItems), scratch, outcomes[b]);
    }
  } else {
#pragma omp parallel
    {
      RegexScratch scratch;  // allocates nothing; RunBlock records every failure
#pragma omp for schedule(dynamic, 1)
      for (size_t b = 0; b < blocks; ++b) {
        RunBlock(matcher, metadata, b * kBlockItems, std::min(n, (b + 1) * kBlockItems), scratch, outcomes[b]);
      }
    }
  }

  for (const BlockOutcome& out : outcomes) {
    if (out.other_error) std::rethrow_exception(out.other_error);
  }
  for (const BlockOutcome& out : outcomes) {
    if (out.parse_failed_at == kNone) continue;
    const std::string message = "Invalid JSON string provided: " + out.parse_error;
    IndexLogger().Critical(message);
    throw std::invalid_argument(message);
  }
  for (const BlockOutcome& out : outcomes) {
    if (!out.eval_error) continue;
    try {
      std::rethrow_exception(out.eval_error);
    } catch (const std::invalid_argument& e) {  // the evaluator's own errors
      IndexLogger().Critical(e.what());
      throw;
    }
  }
  size_t kept = 0;
  for (const BlockOutcome& out : outcomes) kept += out.kept.size();
  std::vector<uint32_t> positions;
  positions.reserve(kept);
  for (const BlockOutcome& out : outcomes) positions.insert(positions.end(), out.kept.begin(), out.kept.end());
  return positions;
}

CandidateBatch SelectCandidates(const CandidateBatch& batch, const std::vector<uint32_t>& positions, Logger& logger) {
  CandidateBatch selected;
  if (positions.empty()) return selected;
  const auto refuse = [&](const char* message) {
    logger.Critical(message);
    throw std::out_of_range(message);
  };

  selected.item_ids.reserve(positions.size());
  for (uint32_t p : positions) {
    if (p >= batch.item_ids.size()) refuse("Index out of bounds while filtering item_ids");
    selected.item_ids.push_back(batch.item_ids[p]);
  }
  selected.metadata.reserve(positions.size());
  for (uint32_t p : positions) {
    if (p >= batch.metadata.size()) refuse("Index out of bounds while filtering metadata");
    selected.metadata.push_back(batch.metadata[p]);
  }

  const uint64_t width = batch.payloads.cols;
  if (batch.payloads.data.size() < batch.payloads.rows * width) {
    throw std::invalid_argument("Candidate payloads do not match their shape.");
  }
  std::vector<uint8_t> bytes(width * positions.size());
  uint8_t* out = bytes.data();
  for (uint32_t p : positions) {
    if (p >= batch.payloads.rows) refuse("Index out of bounds while filtering payloads");
    if (width != 0) std::memcpy(out, batch.payloads.Row(p), width);
    out += width;
  }
  selected.payloads = Matrix<uint8_t>(std::move(bytes), width);

  // Every list keeps its place, so the query plan's list positions still
  // name the same lists.
  const std::vector<uint64_t>& old_bounds = batch.token_indices;
  selected.token_indices.resize(old_bounds.size());
  if (!old_bounds.empty()) {
    const auto count_below = [&](uint64_t bound) {
      return static_cast<uint64_t>(std::lower_bound(positions.begin(), positions.end(), bound) - positions.begin());
    };
    selected.token_indices[0] = 0;
    for (size_t j = 1; j < old_bounds.size(); ++j) {
      // Bounds that decrease (never made by the engine) give an empty range.
      const uint64_t in_list = old_bounds[j] >= old_bounds[j - 1]
                                   ? count_below(old_bounds[j]) - count_below(old_bounds[j - 1])
                                   : 0;
      selected.token_indices[j] = selected.token_indices[j - 1] + in_list;
    }
  }
  return selected;
}

}  // namespace tavrel
