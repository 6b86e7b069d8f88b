// Training: k-means over the stored vectors (or the caller's) into n_lists
// centroids, and the move of every stored item into its nearest list.
//
// TrainIndex holds the only copy of the items between clearing the lists
// and storing them again, so everything that can refuse them runs before
// the clear, and a failure after it puts every item back into list 0.
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/encrypted_index.h"
#include "core/payload_rows.h"
#include "engine/index_engine.h"
#include "search/search.h"

namespace tavrel {

namespace {

// Items stored again per engine call when training moves them to their
// lists: only this many payload rows and records exist at once.
constexpr uint64_t kReAddChunk = 16384;

}  // namespace

std::vector<Codebook> EncryptedIndex::TrainCodebooks(const Matrix<float>& embeddings,
                                                     const TrainingConfig& config) const {
  logger->Info("TrainQuantizers");
  if (!index_config) FailNotConnected();
  QuantizerTrainingConfig training;
  training.n_subvectors = 1;
  training.n_clusters = index_config->NLists();
  training.max_iters = config.max_iters;
  training.batch_size = config.batch_size;
  training.tolerance = config.tolerance;
  return use_gpu ? TrainQuantizersGpu(embeddings, training, index_config->metric)
                 : TrainQuantizersCpu(embeddings, training, index_config->metric);
}

void EncryptedIndex::TrainQuantizers(const Matrix<float>& embeddings, const TrainingConfig& config) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  quantizer->coarse_codebooks = TrainCodebooks(embeddings, config);
}

void EncryptedIndex::TrainIndex(const TrainingConfig& config) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  logger->Info("TrainIndex");
  if (!engine) FailNotConnected();
  const auto writers = LockWriters();
  if (is_trained) {
    logger->Error("Index has already been trained.");
    throw std::logic_error("Index has already been trained.");
  }

  // Before training every item is in list 0; deleted items are left out.
  // The vectors are read once, as floats: k-means, assignment and the
  // re-adding all use that one copy.
  ListVectors stored = engine->RetrieveListVectors(0);
  const Matrix<float>& embeddings = stored.vectors;
  if (embeddings.rows < index_config->NLists()) {
    constexpr const char* kTooFew =
        "Number of embeddings is less than the number of clusters. Please ingest more data before training.";
    logger->Error(kTooFew);
    throw std::invalid_argument(kTooFew);
  }

  // Everything that can refuse the items runs while they are still stored.
  std::vector<Codebook> codebooks = TrainCodebooks(embeddings, config);
  CheckQuantizedType();
  ItemBatch items;  // ids, metadata and lists; the payloads are made a chunk at a time
  items.item_ids = std::move(stored.item_ids);
  items.metadata = std::move(stored.metadata);
  AssignLists(embeddings, codebooks, items);
  CheckMetadataTexts(items.metadata);

  std::vector<Codebook> previous = std::move(quantizer->coarse_codebooks);
  quantizer->coarse_codebooks = std::move(codebooks);
  is_trained = true;
  try {
    engine->DeleteIndex(false);
    // Contents stay in the ITEMS store under keys that depend only on the
    // ids, and the DATA store is empty now, so no contents are touched.
    RunIngestStep([&] { AddInChunks(items, embeddings, /*trained=*/true); });
    engine->StoreSerializedIndex(SerializeIndex());
  } catch (...) {
    RestoreUntrained(items, embeddings, std::move(previous));
    throw;
  }
}

void EncryptedIndex::AddInChunks(const ItemBatch& items, const Matrix<float>& vectors, bool trained) {
  const uint64_t n = items.item_ids.size();
  const uint64_t row_bytes = vectors.cols * sizeof(float);
  ItemBatch part;
  for (uint64_t first = 0; first < n; first += kReAddChunk) {
    const uint64_t end = std::min(n, first + kReAddChunk);
    part.item_ids.assign(items.item_ids.begin() + first, items.item_ids.begin() + end);
    part.input_tokens.assign(items.input_tokens.begin() + first, items.input_tokens.begin() + end);
    if (!items.metadata.empty()) part.metadata.assign(items.metadata.begin() + first, items.metadata.begin() + end);
    part.payloads = Matrix<uint8_t>(end - first, row_bytes);
    if (row_bytes != 0) std::memcpy(part.payloads.data.data(), vectors.Row(first), (end - first) * row_bytes);
    if (trained) {
      StoreAssigned(part);
    } else {
      engine->AddItems(part);
    }
  }
}

void EncryptedIndex::RestoreUntrained(ItemBatch& items, const Matrix<float>& vectors,
                                      std::vector<Codebook>&& previous_codebooks) noexcept {
  quantizer->coarse_codebooks = std::move(previous_codebooks);
  is_trained = false;
  try {
    logger->Critical("Training failed after the lists were cleared; storing every item in list 0 again.");
    // Every item is still held here, those stored before the failure too.
    // The DATA store must be empty before the items go back: adding an item
    // whose record is still stored, without its contents, would drop them.
    engine->DeleteIndex(false);
    items.input_tokens.assign(items.item_ids.size(), 0);
    AddInChunks(items, vectors, /*trained=*/false);
    engine->StoreSerializedIndex(SerializeIndex());
  } catch (const std::exception& e) {
    logger->Critical(std::string("Could not store the items in list 0 again: ") + e.what());
  } catch (...) {
    logger->Critical("Could not store the items in list 0 again.");
  }
}

std::vector<uint8_t> EncryptedIndex::TrainAndSerialize(const Matrix<float>& vectors, const TrainingConfig& config,
                                                       bool delete_index) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!engine) FailNotConnected();
  // Deleting the stored index is a change: taken first, so the refresh of
  // the trained state comes before this call trains.
  std::unique_ptr<backing_store::WriterLock> writers;
  if (delete_index) writers = LockWriters();
  // Codebooks of another width would be stored and later break assignment
  // and probe selection, which expect the index's dimension.
  if (vectors.rows == 0) {
    logger->Error("Training vectors cannot be empty.");
    throw std::invalid_argument("Training vectors cannot be empty.");
  }
  if (vectors.cols != index_config->dimension) FailDimension(vectors.cols);
  quantizer->coarse_codebooks = TrainCodebooks(vectors, config);
  is_trained = true;
  std::vector<uint8_t> bytes = SerializeIndex();
  if (delete_index) engine->DeleteIndex(true);
  return bytes;
}

}  // namespace tavrel
