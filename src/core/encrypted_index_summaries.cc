// Upkeep of the stored field summaries at a trained upsert: one read of
// every touched path's summary, one write of them all back.
#include <string>
#include <utility>
#include <vector>

#include "core/encrypted_index.h"
#include "engine/index_engine.h"
#include "filter/summary_upkeep.h"

namespace tavrel {

void EncryptedIndex::UpdateMetadata(const std::vector<std::string>& metadata, const ItemBatch& batch) {
  logger->Info("UpdateMetadata");
  const SummaryUpdate update(metadata, batch.input_tokens);
  const std::vector<std::string> paths = update.Paths();
  // Documents without members ({}, scalars) leave nothing to store, and the
  // store refuses an empty write.
  if (paths.empty()) return;
  std::vector<std::vector<uint8_t>> summaries = engine->LoadCentroidMetadata(paths);
  for (size_t p = 0; p < paths.size(); ++p) summaries[p] = update.Apply(paths[p], std::move(summaries[p]));
  // Every touched path is written, changed or not, so each upsert replaces
  // each of its paths' stored values once.
  engine->StoreCentroidMetadata(paths, std::move(summaries));
}

}  // namespace tavrel
