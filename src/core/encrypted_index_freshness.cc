// A handle kept open for hours serves the index as it is now: each call
// first learns what other processes changed since the handle last looked.
#include <memory>
#include <string>
#include <utility>

#include "core/encrypted_index.h"
#include "core/serialized_index.h"
#include "engine/index_engine.h"
#include "search/search.h"

namespace tavrel {

bool EncryptedIndex::CatchUp() {
  const IndexEngine::Freshness seen = engine->CheckIndexState();
  if (seen.changed) prefilter_cache_.Forget();
  if (seen.reload_serialized) ReloadSerialized();
  return seen.training_elsewhere;
}

void EncryptedIndex::ReloadSerialized() {
  SerializedIndexContents stored = DeserializeIndex(engine->LoadEncryptedConfig(engine->index_name() + ".ixb"));
  *quantizer = std::move(stored.quantizer);
  is_trained = stored.is_trained;
  prefilter_cache_.Forget();  // its kept lists name the old codebook's lists
}

bool EncryptedIndex::QueryDuringTraining(const Matrix<float>& queries, const QueryParams& params,
                                         QueryResults& results) {
  logger->Info("RetrieveDuringTraining");
  if (engine->payload_size() != static_cast<int64_t>(index_config->dimension * sizeof(float))) {
    LogAndThrow(*logger, "Stored payloads of " + std::to_string(engine->payload_size()) +
                             " bytes are not float32 vectors of the index's dimension");
  }
  auto batch = std::make_shared<CandidateBatch>();
  if (!engine->ReadMarkedItems(*batch)) return false;
  // Every item is in the one list of the batch, which every query scans.
  ProbeSelection plan;
  plan.n_queries = queries.rows;
  plan.lists = {0};
  plan.probes = Matrix<int32_t>(queries.rows, 1);
  const auto* vectors = reinterpret_cast<const float*>(batch->payloads.data.data());
  CandidateLists candidates = CandidateLists::Over(batch, vectors, index_config->dimension);
  if (!params.filters.empty()) candidates = PostFiltering(std::move(candidates), params.filters);
  results = SearchLists(candidates, plan, queries, params.top_k, index_config->metric, params.include, RegionPlan());
  return true;
}

}  // namespace tavrel
