// Upsert: validation, removal of repeated ids, and ingestion into the engine
// (every item in list 0 before training, its nearest list afterwards).
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "base/fresh_pages.h"
#include "core/encrypted_index.h"
#include "core/unique_ids.h"
#include "core/write_chunk.h"
#include "engine/codec.h"
#include "engine/crypto/crypto.h"
#include "engine/index_engine.h"
#include "engine/payload_rows.h"
#include "engine/write_failure.h"
#include "search/search.h"

namespace tavrel {

namespace {

Matrix<float> SelectRows(const VectorRows& vectors, const std::vector<size_t>& rows) {
  Matrix<float> selected(rows.size(), vectors.cols);
  for (size_t i = 0; i < rows.size(); ++i) {
    std::memcpy(selected.Row(i), vectors.Row(rows[i]), vectors.cols * sizeof(float));
  }
  return selected;
}

// Moves entries first .. first + count - 1 of `from` into `into`; an empty
// list stays empty.
template <typename T>
void MoveEntries(std::vector<T>& from, uint64_t first, uint64_t count, std::vector<T>& into) {
  into.clear();
  if (from.empty()) return;
  const auto begin = from.begin() + static_cast<std::ptrdiff_t>(first);
  into.assign(std::make_move_iterator(begin), std::make_move_iterator(begin + static_cast<std::ptrdiff_t>(count)));
}

// Entries `positions` of `values`; an empty list stays empty.
template <typename T>
std::vector<T> SelectEntries(const std::vector<T>& values, const std::vector<size_t>& positions) {
  std::vector<T> selected;
  if (values.empty()) return selected;
  selected.reserve(positions.size());
  for (size_t position : positions) selected.push_back(values[position]);
  return selected;
}

// The payload rows of items first .. first + count - 1 of an upsert: viewed
// in the caller's vectors (which outlive the call) when every row is taken,
// copied when repeated ids leave `positions` to pick them.
void TakePayloadRows(const VectorRows& vectors, const std::vector<size_t>* positions, uint64_t first,
                     uint64_t count, ItemBatch& batch) {
  if (positions != nullptr) {
    CopyPayloadRows(vectors, positions, first, count, batch.payloads);
    return;
  }
  VectorRows rows;
  rows.data = vectors.Row(first);
  rows.rows = count;
  rows.cols = vectors.cols;
  rows.values = count * vectors.cols;
  batch.payload_vectors = rows;
}

// Runs `step`; a failure other than std::bad_alloc (which must reach the
// caller as itself) is logged at CRITICAL and thrown as std::runtime_error
// `prefix` + its text.
template <typename Step>
void RunWrapped(Logger& logger, const char* prefix, Step&& step) {
  try {
    step();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    LogCriticalAndThrow(logger, prefix + std::string(e.what()));
  }
}

// Moves the caller's list in when it was handed over, copies it otherwise.
template <typename List>
std::decay_t<List> TakeList(List&& values) {
  return std::decay_t<List>(std::forward<List>(values));
}

}  // namespace

void EncryptedIndex::Upsert(const VectorRows& vectors, const std::vector<std::string>& ids,
                            const std::vector<std::vector<uint8_t>>& contents,
                            const std::vector<std::string>& metadata) {
  UpsertImpl(vectors, ids, contents, metadata);
}

void EncryptedIndex::Upsert(const VectorRows& vectors, std::vector<std::string>&& ids,
                            std::vector<std::vector<uint8_t>>&& contents, std::vector<std::string>&& metadata) {
  UpsertImpl(vectors, std::move(ids), std::move(contents), std::move(metadata));
}

void EncryptedIndex::CheckUpsertArguments(const VectorRows& vectors, const std::vector<std::string>& ids,
                                          const std::vector<std::vector<uint8_t>>& contents,
                                          const std::vector<std::string>& metadata) const {
  auto refuse = [this](const std::string& message) {
    LogAndThrow<std::invalid_argument>(*logger, message);
  };
  if (vectors.values != vectors.rows * vectors.cols || (vectors.data == nullptr && vectors.values != 0)) {
    refuse("The vector rows do not hold rows x columns values.");
  }
  if (ids.size() != vectors.rows) refuse("Mismatch between the number of vectors and IDs.");
  if (ids.empty()) refuse("Vectors and IDs cannot be empty.");
  if (vectors.cols != index_config->dimension) FailDimension(vectors.cols);
  if (!contents.empty() && contents.size() != vectors.rows) {
    refuse("Mismatch between the number of vectors and items.");
  }
  // Metadata text i is paired with item i downstream; a list of another
  // length would pair texts with the wrong items.
  if (!metadata.empty() && metadata.size() != vectors.rows) {
    refuse("Mismatch between the number of vectors and metadata.");
  }
  CheckMetadataTexts(metadata);
}

template <typename Ids, typename Contents, typename Metadata>
void EncryptedIndex::UpsertImpl(const VectorRows& vectors, Ids&& ids, Contents&& contents,
                                Metadata&& metadata) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  logger->Info("Upserting " + std::to_string(ids.size()) + " items.");
  if (!engine) FailNotConnectedUpsert();

  const std::vector<size_t> first = FirstOccurrences(ids);
  const bool repeated = first.size() < ids.size();
  if (repeated) {
    constexpr const char* kDuplicates = "Warning: Duplicate IDs detected. Skipping duplicate IDs.";
    logger->Warning(kDuplicates);
    std::cerr << kDuplicates << std::endl;
  }
  CheckUpsertArguments(vectors, ids, contents, metadata);

  // A GPU this build cannot serve is refused before anything changes.
  RunUpsertStep([&] { engine->CheckCpuOnly(use_gpu && is_trained); });
  const auto writers = BeginChange();
  RunUpsertStep([&] {
    ItemBatch batch;
    if (repeated) {
      batch.item_ids = SelectEntries(ids, first);
      batch.contents = SelectEntries(contents, first);
      batch.metadata = SelectEntries(metadata, first);
    } else {
      batch.item_ids = TakeList(std::forward<Ids>(ids));
      batch.contents = TakeList(std::forward<Contents>(contents));
      batch.metadata = TakeList(std::forward<Metadata>(metadata));
    }
    const std::vector<size_t>* positions = repeated ? &first : nullptr;
    if (is_trained) {
      // The rows the assignment reads in blocks are those of the unique
      // items, one after another, whatever was repeated.
      Matrix<float> unique_rows;
      if (repeated) unique_rows = SelectRows(vectors, first);
      const VectorRows rows = repeated ? VectorRows(unique_rows) : vectors;
      batch.payload_vectors = rows;  // both outlive the ingestion
      IngestTrained(rows, batch);
    } else {
      IngestUntrained(vectors, positions, batch);
    }
  });
}

void EncryptedIndex::RunIngestStep(const std::function<void()>& step) {
  RunWrapped(*logger, "Error ingesting: ", step);
}

void EncryptedIndex::RunUpsertStep(const std::function<void()>& step) {
  std::string message;
  try {
    step();
    return;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const PartlyStored& e) {
    message = "Error ingesting: " + std::string(e.what()) + "; " + std::to_string(e.stored()) + " of " +
              std::to_string(e.total()) + " items of this call were stored and are found; the call may be repeated";
  } catch (const std::exception& e) {
    message = "Error ingesting: " + std::string(e.what()) + "; nothing of this call was stored";
  }
  LogCriticalAndThrow(*logger, message);
}

void EncryptedIndex::IngestUntrained(const VectorRows& vectors, const std::vector<size_t>* positions,
                                     ItemBatch& batch) {
  logger->Info("IngestUntrained ");
  // A failure of the engine leaves through Upsert's handler: the caller must
  // learn what of the items was stored.
  const uint64_t n = batch.item_ids.size();
  const uint64_t chunk = WriteChunkItems(index_config->dimension);
  // A batch whose refusal could come part-way goes to the engine whole, so
  // that it is still refused before anything is stored.
  if (n <= chunk || !FitsInChunks(batch)) {
    TakePayloadRows(vectors, positions, 0, n, batch);
    batch.input_tokens.assign(n, 0);
    engine->AddItems(batch);
    return;
  }
  // Each chunk is an add of its own: the items of the chunks before it are
  // stored and found when it fails.
  ItemBatch part;
  for (uint64_t first = 0; first < n; first += chunk) {
    const uint64_t count = std::min(chunk, n - first);
    MoveEntries(batch.item_ids, first, count, part.item_ids);
    MoveEntries(batch.contents, first, count, part.contents);
    MoveEntries(batch.metadata, first, count, part.metadata);
    TakePayloadRows(vectors, positions, first, count, part);
    part.input_tokens.assign(count, 0);
    try {
      engine->AddItems(part);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const PartlyStored& e) {
      throw PartlyStored(e.what(), first + e.stored(), n);
    } catch (const std::exception& e) {
      if (first == 0) throw;
      throw PartlyStored(e.what(), first, n);
    }
  }
}

bool EncryptedIndex::FitsInChunks(const ItemBatch& batch) {
  const uint64_t n = batch.item_ids.size();
  const uint64_t width = static_cast<uint64_t>(std::max<int64_t>(engine->payload_size(), 0));
  for (uint64_t k = 0; k < n; ++k) {
    const uint64_t metadata_size = batch.metadata.empty() ? 0 : batch.metadata[k].size();
    if (!DataRecordFits(batch.item_ids[k].size(), width, metadata_size)) return false;
    if (!batch.contents.empty() && batch.contents[k].size() > kMaxCipherInput) return false;
  }
  engine->LoadCounterMap();
  const std::vector<uint32_t>& counters = engine->counters();
  return !counters.empty() && counters[0] + n <= kMaxCounter;
}

void EncryptedIndex::IngestTrained(const VectorRows& vectors, ItemBatch& batch) {
  logger->Info("IngestTrained ");
  CheckQuantizedType();
  batch.input_tokens = AssignLists(vectors, quantizer->coarse_codebooks, batch.item_ids.size());
  StoreAssigned(batch);
}

void EncryptedIndex::CheckQuantizedType() const {
  if (index_config->index_type != IndexType::IVFFLAT) {
    LogAndThrow<std::invalid_argument>(*logger, "Unsupported index type for quantization.");
  }
}

std::vector<uint32_t> EncryptedIndex::AssignLists(const VectorRows& vectors,
                                                  const std::vector<Codebook>& codebooks, uint64_t items) const {
  Matrix<int32_t> codes;
  if (use_gpu) {
    QuantizeEmbeddingsGpu(codes, vectors, codebooks, index_config->metric);
  } else {
    QuantizeEmbeddingsCpu(codes, vectors, codebooks, index_config->metric);
  }
  if (codes.rows * codes.cols != items) {
    LogAndThrow<std::invalid_argument>(*logger, "Mismatch between the number of quantized embeddings and IDs.");
  }
  // Its pages faulted in by the team that has just assigned (bench/run.sh train).
  std::vector<uint32_t> lists;
  ResizeFresh(lists, codes.data.size());
  std::copy(codes.data.begin(), codes.data.end(), lists.begin());
  return lists;
}

void EncryptedIndex::StoreAssigned(const ItemBatch& batch, const std::vector<uint64_t>* data_keys) {
  size_t metadata_bytes = 0;
  for (const std::string& text : batch.metadata) metadata_bytes += text.size();
  if (metadata_bytes != 0) {
    RunWrapped(*logger, "Error updating metadata: ", [&] { UpdateMetadata(batch.metadata, batch); });
  }
  // The callers run this inside their own "Error ingesting: " step, which
  // logs and wraps an engine failure once.
  if (data_keys != nullptr) {
    engine->StoreMoved(batch, *data_keys);
  } else {
    engine->AddItems(batch);
  }
}

}  // namespace tavrel
