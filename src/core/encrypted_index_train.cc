// Training: k-means over the stored vectors (or the caller's) into n_lists
// centroids, and the move of every stored item into its nearest list.
//
// TrainIndex never holds every item: k-means reads only its seeding sample
// and each pass's batch from the stores, and the assignment and the move go
// a bounded chunk at a time. Every record stays in the DATA store throughout
// (the move replaces each under its own key), so only the lists are cleared.
// Everything that can refuse the items runs before that. Before the lists
// change, a training marker naming the items of list 0 is stored; a failure
// after that puts every item back into list 0, and when even that fails
// (the store is gone), the marker lets the next write call, train() or
// load_index finish the job before anything else. The marker goes last.
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/free_memory.h"
#include "core/encrypted_index.h"
#include "core/serialized_index.h"
#include "core/training_move.h"
#include "core/write_chunk.h"
#include "engine/index_engine.h"
#include "search/kmeans.h"
#include "search/search.h"

namespace tavrel {
namespace {

// Shapes `m` as rows x cols in the storage it has: every step of a pass
// fills whole rows, so only storage that grows is zeroed, once.
template <typename T>
void Reshape(Matrix<T>& m, uint64_t rows, uint64_t cols) {
  m.rows = rows;
  m.cols = cols;
  m.data.resize(rows * cols);
}

constexpr const char* kUnreadable = "A stored item could not be read again while training.";
// What a failed training leaves, after its cause.
constexpr const char* kTrainingUndone =
    "; the training was undone: the index is untrained with every item found, and the call may be repeated";
constexpr const char* kTrainingLeft =
    "; the training could not be undone now: the next write call, train() or load_index of the index puts it back "
    "untrained with every item found";
constexpr const char* kNothingStored = "; nothing of this call was stored";

// A stored record that did not parse (or is gone) where one was expected.
// The first attempt at training looks only at which records are stored, and
// meeting one of these starts it again with every record parsed.
class UnreadRecord final : public std::runtime_error {
 public:
  UnreadRecord() : std::runtime_error(kUnreadable) {}
};

QuantizerTrainingConfig KMeansSettings(uint64_t n_lists, const TrainingConfig& config) {
  QuantizerTrainingConfig training;
  training.n_subvectors = 1;
  training.n_clusters = n_lists;
  training.max_iters = config.max_iters;
  training.batch_size = config.batch_size;
  training.tolerance = config.tolerance;
  return training;
}

// The vectors of stored items (by data key): copied from the records
// `held` holds, the others decrypted when k-means asks.
class StoredRows final : public TrainingRows {
 public:
  StoredRows(IndexEngine& engine, const std::vector<uint64_t>& keys, uint64_t dimension, const HeldRecords& held)
      : engine_(engine), keys_(keys), dimension_(dimension), held_(held) {}
  uint64_t rows() const override { return keys_.size(); }
  uint64_t cols() const override { return dimension_; }
  void Gather(const uint64_t* rows, uint64_t count, float* out) override {
    const uint64_t row_bytes = dimension_ * sizeof(float);
    wanted_.clear();
    slots_.clear();
    for (uint64_t i = 0; i < count; ++i) {
      if (held_.Has(rows[i])) {
        std::memcpy(out + i * dimension_, held_.payload(rows[i]), row_bytes);
      } else {
        wanted_.push_back(keys_[rows[i]]);
        slots_.push_back(i);
      }
    }
    if (wanted_.empty()) return;
    read_.assign(wanted_.size(), 0);
    engine_.ReadRecords(wanted_.data(), wanted_.size(), [&](uint64_t r, const DataRecordView& record) {
      std::memcpy(out + slots_[r] * dimension_, record.payload.data, row_bytes);
      read_[r] = 1;
    });
    if (std::find(read_.begin(), read_.end(), 0) != read_.end()) throw UnreadRecord();
  }

 private:
  IndexEngine& engine_;
  const std::vector<uint64_t>& keys_;
  uint64_t dimension_;
  const HeldRecords& held_;
  std::vector<uint64_t> wanted_;  // the keys of the rows read
  std::vector<uint64_t> slots_;   // their places in the output
  std::vector<uint8_t> read_;
};

// Reads the records of `keys` into `held`, whole chunks of `chunk` in key
// order as far as its budget goes, so that k-means, the assignment and the
// move take them from there instead of reading each again (bench/run.sh
// train-store). As many chunks as make a wide run are read in one
// ReadRecords call: a server then reads much of its table in one go, in its
// cheapest form. A held record that is gone or does not parse is an
// UnreadRecord.
void HoldStored(IndexEngine& engine, const std::vector<uint64_t>& keys, uint64_t chunk, HeldRecords& held) {
  const uint64_t per_run = std::max(chunk, engine.RecordsPerWideRun());
  std::vector<uint8_t> read;
  for (uint64_t first = 0; first < keys.size();) {
    uint64_t end = first;
    while (end < keys.size() && end - first + std::min(chunk, keys.size() - end) <= per_run) {
      const uint64_t count = std::min(chunk, keys.size() - end);
      if (!held.StartChunk(count)) break;
      end += count;
    }
    if (end == first) return;
    read.assign(end - first, 0);
    engine.ReadRecords(
        keys.data() + first, end - first,
        [&](uint64_t i, const DataRecordView& record) {
          held.Put(first + i, record);
          read[i] = 1;
        },
        RegionPlan::InAPass(), kWideRecordRunBytes);
    if (std::find(read.begin(), read.end(), 0) != read.end()) throw UnreadRecord();
    held.CountTexts();
    first = end;
  }
}

// The items list after list (by position), each list's items in their
// order in the keys: moved in that order, a list's items take the counter
// values they would take in key order, and every chunk holds long runs of
// one list's counters, which label derivation takes in one batch.
void GroupByList(const std::vector<uint32_t>& lists, uint64_t n_lists, TrainingMove& move) {
  std::vector<uint64_t> next(n_lists + 1, 0);  // first position of each list
  for (uint32_t list : lists) {
    if (list >= n_lists) throw std::out_of_range("An item was assigned to list " + std::to_string(list) + " of " +
                                                 std::to_string(n_lists));
    ++next[list + 1];
  }
  for (uint64_t l = 0; l < n_lists; ++l) next[l + 1] += next[l];
  move.order.resize(lists.size());
  move.lists.resize(lists.size());
  for (uint64_t i = 0; i < lists.size(); ++i) {
    const uint64_t at = next[lists[i]]++;
    move.order[at] = i;
    move.lists[at] = lists[i];
  }
}

// One chunk of MoveStored's items: their ids, metadata texts, vectors and
// lists, and their records' keys, taken from the records a move holds and
// read from the DATA store for the rest. The buffers serve every chunk.
class MovedChunk {
 public:
  explicit MovedChunk(uint64_t row_bytes) : row_bytes_(row_bytes) {}

  // Empties the chunk for `count` items.
  void Start(uint64_t count) {
    part.item_ids.assign(count, std::string());
    part.metadata.assign(count, std::string());
    Reshape(part.payloads, count, row_bytes_);
    keys.resize(count);
    read_.assign(count, 0);
    read_keys_.clear();
    read_slots_.clear();
  }

  // The chunk's items are those of `keys` from `first` on: in move->order,
  // or in key order without a move. Takes those whose records `move` holds
  // and notes the others to read.
  void TakeHeld(const std::vector<uint64_t>& all_keys, const TrainingMove* move, uint64_t first) {
    for (uint64_t i = 0; i < keys.size(); ++i) {
      const uint64_t at = move != nullptr ? move->order[first + i] : first + i;
      keys[i] = all_keys[at];
      if (move == nullptr || !move->held.Has(at)) {
        read_keys_.push_back(all_keys[at]);
        read_slots_.push_back(i);
        continue;
      }
      part.item_ids[i] = move->held.id(at);
      part.metadata[i] = move->held.metadata(at);
      std::memcpy(part.payloads.Row(i), move->held.payload(at), row_bytes_);
      read_[i] = 1;
    }
  }

  // Reads the records TakeHeld did not find held.
  void ReadRest(IndexEngine& engine) {
    engine.ReadRecords(
        read_keys_.data(), read_keys_.size(),
        [&](uint64_t r, const DataRecordView& record) {
          const uint64_t i = read_slots_[r];
          part.item_ids[i].assign(record.id);
          part.metadata[i].assign(record.metadata);
          std::memcpy(part.payloads.Row(i), record.payload.data, row_bytes_);
          read_[i] = 1;
        },
        RegionPlan::InAPass());
  }

  bool AllRead() const { return std::find(read_.begin(), read_.end(), 0) == read_.end(); }

  // Keeps only the items whose record was held or read, in their order.
  void KeepRead() {
    uint64_t kept = 0;
    for (uint64_t i = 0; i < keys.size(); ++i) {
      if (!read_[i]) continue;
      part.item_ids[kept] = std::move(part.item_ids[i]);
      part.metadata[kept] = std::move(part.metadata[i]);
      std::memmove(part.payloads.Row(kept), part.payloads.Row(i), row_bytes_);
      keys[kept] = keys[i];
      part.input_tokens[kept] = part.input_tokens[i];
      ++kept;
    }
    part.item_ids.resize(kept);
    part.metadata.resize(kept);
    part.payloads.rows = kept;
    part.payloads.data.resize(kept * row_bytes_);
    keys.resize(kept);
    part.input_tokens.resize(kept);
  }

  ItemBatch part;
  std::vector<uint64_t> keys;

 private:
  const uint64_t row_bytes_;
  std::vector<uint8_t> read_;          // 1 for an item held or read
  std::vector<uint64_t> read_keys_;    // the records of the chunk that are not held
  std::vector<uint64_t> read_slots_;   // their items' places in the chunk
};

}  // namespace

std::vector<Codebook> EncryptedIndex::TrainCodebooks(const Matrix<float>& embeddings,
                                                     const TrainingConfig& config) const {
  logger->Info("TrainQuantizers");
  if (!index_config) FailNotConnected();
  const QuantizerTrainingConfig training = KMeansSettings(index_config->NLists(), config);
  return use_gpu ? TrainQuantizersGpu(embeddings, training, index_config->metric)
                 : TrainQuantizersCpu(embeddings, training, index_config->metric);
}

std::vector<Codebook> EncryptedIndex::TrainCodebooks(TrainingRows& rows, const TrainingConfig& config) const {
  logger->Info("TrainQuantizers");
  if (!index_config) FailNotConnected();
  const QuantizerTrainingConfig training = KMeansSettings(index_config->NLists(), config);
  // The GPU entry point refuses whatever it is given.
  return use_gpu ? TrainQuantizersGpu(Matrix<float>(), training, index_config->metric)
                 : TrainQuantizersCpu(rows, training, index_config->metric);
}

void EncryptedIndex::TrainQuantizers(const Matrix<float>& embeddings, const TrainingConfig& config) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  quantizer->coarse_codebooks = TrainCodebooks(embeddings, config);
  prefilter_cache_.Forget();  // its kept lists name the old codebook's lists
}

void EncryptedIndex::TrainIndex(const TrainingConfig& config) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  logger->Info("TrainIndex");
  if (!engine) FailNotConnected();
  // A GPU this build cannot serve is refused before anything is read or changed.
  engine->CheckCpuOnly(use_gpu);
  const auto writers = BeginChange();
  if (is_trained) {
    LogAndThrow<std::logic_error>(*logger, "Index has already been trained.");
  }
  std::vector<uint64_t> keys;
  std::vector<uint32_t> lists;
  TrainingMove move;
  std::vector<Codebook> codebooks;
  try {
    codebooks = TrainOnStored(config, keys, lists, move.held);
  } catch (const std::runtime_error&) {
    // Another process took the lock over (and may have changed the items
    // this call was reading): that is the cause to tell.
    const std::string lost = writers.LostMessage();
    if (!lost.empty()) LogAndThrow(*logger, lost + kNothingStored);
    throw;
  }
  GroupByList(lists, index_config->NLists(), move);
  std::vector<uint32_t>().swap(lists);
  MoveIntoTrainedLists(keys, std::move(codebooks), move, writers);
}

std::vector<Codebook> EncryptedIndex::TrainOnStored(const TrainingConfig& config, std::vector<uint64_t>& keys,
                                                    std::vector<uint32_t>& lists, HeldRecords& held) {
  // Before training every item is in list 0; deleted items are left out,
  // and so are records that do not parse. Those are found only by
  // decrypting every record, so the first attempt looks only at which
  // records are stored, and one that does not parse (met by k-means or the
  // assignment, which read what they need anyway) starts it again with
  // every record parsed. Nothing changes before the move.
  std::vector<Codebook> codebooks;
  for (const bool parse_all : {false, true}) {
    keys = StoredItemKeys(parse_all);
    ReleaseFreedMemory();
    if (keys.size() < index_config->NLists()) {
      constexpr const char* kTooFew =
          "Number of embeddings is less than the number of clusters. Please ingest more data before training.";
      LogAndThrow<std::invalid_argument>(*logger, kTooFew);
    }
    try {
      // A store outside this process is read once for k-means, the
      // assignment and the move (bench/run.sh train-store): the records
      // stay here, as far as the budget goes.
      held = engine->RecordsInProcess()
                 ? HeldRecords()
                 : HeldRecords(index_config->dimension * sizeof(float), training_hold_budget_,
                               keys.size());
      HoldStored(*engine, keys, WriteChunkItems(index_config->dimension), held);
      // Everything that can refuse the items runs while they are still in list 0.
      StoredRows rows(*engine, keys, index_config->dimension, held);
      codebooks = TrainCodebooks(rows, config);
      CheckQuantizedType();
      lists = AssignStored(keys, codebooks, held);
      ReleaseFreedMemory();
      break;
    } catch (const UnreadRecord&) {
      if (parse_all) throw;
      logger->Warning("A stored item does not parse; training starts again without it.");
    }
  }
  return codebooks;
}

void EncryptedIndex::MoveIntoTrainedLists(const std::vector<uint64_t>& keys, std::vector<Codebook>&& codebooks,
                                          const TrainingMove& move, const IndexWriterLock& writers) {
  // A lock taken over by another process is the cause to tell, whatever
  // its loss made fail.
  const auto cause = [&writers](const std::exception& e) {
    std::string lost = writers.LostMessage();
    return lost.empty() ? std::string(e.what()) : lost;
  };
  try {
    engine->StoreTrainingMarker(keys);
    // Other handles read the marked items from now on, until the lists are
    // whole again.
    engine->MarkTraining();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    LogCriticalAndThrow(*logger, cause(e) + kNothingStored);
  }
  std::vector<Codebook> previous = std::move(quantizer->coarse_codebooks);
  quantizer->coarse_codebooks = std::move(codebooks);
  is_trained = true;
  try {
    engine->ClearLists(keys.size());
    // Contents stay in the ITEMS store under keys that depend only on the
    // ids, and each record is replaced under its own key: neither is removed.
    RunIngestStep([&] { MoveStored(keys, &move, /*every_record=*/true); });
    engine->StoreSerializedIndex(SerializeIndex());
  } catch (const std::bad_alloc&) {
    RestoreUntrained(keys, std::move(previous));
    throw;
  } catch (const std::exception& e) {
    const std::string what = cause(e);
    const bool undone = RestoreUntrained(keys, std::move(previous));
    LogCriticalAndThrow(*logger, what + (undone ? kTrainingUndone : kTrainingLeft));
  }
  // The trained index is stored whole; a marker left behind only tells the
  // next writer so, which then removes it.
  try {
    engine->DropTrainingMarker();
  } catch (const std::exception& e) {
    logger->Warning(std::string("The training marker could not be removed; the next write call removes it: ") +
                    e.what());
  }
}

void EncryptedIndex::FinishInterruptedTraining() {
  std::vector<uint64_t> keys;
  if (!engine->LoadTrainingMarker(keys)) return;
  logger->Warning("A training of index " + index_name + " was interrupted; it is finished first.");
  try {
    SerializedIndexContents stored = DeserializeIndex(engine->LoadEncryptedConfig(engine->index_name() + ".ixb"));
    *quantizer = std::move(stored.quantizer);
    is_trained = stored.is_trained;
    // The trained form is stored only once every item is in its list: then
    // the training was complete and only its marker is left. Otherwise the
    // lists are half-moved and every item goes back into list 0.
    if (!is_trained) {
      engine->ClearLists(keys.size());
      MoveStored(keys, nullptr, /*every_record=*/false);
    }
    engine->MarkReady();
    engine->DropTrainingMarker();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    LogCriticalAndThrow(*logger, "An interrupted training of index " + index_name + " could not be undone: " +
                                     e.what() +
                                     "; the next write call, train() or load_index of the index tries again");
  }
}

std::vector<uint64_t> EncryptedIndex::StoredItemKeys(bool parse_all) {
  if (engine->payload_size() != static_cast<int64_t>(index_config->dimension * sizeof(float))) {
    const std::string message = "Stored payloads of " + std::to_string(engine->payload_size()) +
                                " bytes are not float32 vectors of the index's dimension";
    LogAndThrow(*logger, message);
  }
  std::vector<uint64_t> keys = engine->ListItemKeys(0);
  if (!parse_all) {
    // Every record of an untrained index is an item's of list 0, so as many
    // records as items there means each is stored, and none is read to see
    // it. An item found without its record later starts the training again
    // with every record parsed.
    if (engine->StoredRecordCount() != keys.size()) engine->KeepStored(keys);
  } else {
    std::vector<uint8_t> parsed(keys.size(), 0);
    engine->ReadRecords(keys.data(), keys.size(), [&](uint64_t i, const DataRecordView&) { parsed[i] = 1; });
    uint64_t kept = 0;
    for (uint64_t i = 0; i < keys.size(); ++i) {
      if (parsed[i]) keys[kept++] = keys[i];
    }
    keys.resize(kept);
  }
  keys.shrink_to_fit();
  return keys;
}

std::vector<uint32_t> EncryptedIndex::AssignStored(const std::vector<uint64_t>& keys,
                                                   const std::vector<Codebook>& codebooks,
                                                   const HeldRecords& held) {
  const uint64_t n = keys.size();
  const uint64_t dimension = index_config->dimension;
  const uint64_t row_bytes = dimension * sizeof(float);
  std::vector<uint32_t> lists;
  lists.reserve(n);
  Matrix<float> vectors;
  std::vector<std::string> texts;
  std::vector<uint8_t> read;
  const uint64_t chunk = WriteChunkItems(dimension);
  for (uint64_t first = 0; first < n; first += chunk) {
    const uint64_t count = std::min(chunk, n - first);
    Reshape(vectors, count, dimension);
    texts.assign(count, std::string());
    if (held.Has(first)) {  // held chunks are whole
      std::memcpy(vectors.Row(0), held.payload(first), count * row_bytes);
      for (uint64_t i = 0; i < count; ++i) texts[i] = held.metadata(first + i);
    } else {
      read.assign(count, 0);
      engine->ReadRecords(
          keys.data() + first, count,
          [&](uint64_t i, const DataRecordView& record) {
            std::memcpy(vectors.Row(i), record.payload.data, row_bytes);
            texts[i].assign(record.metadata);
            read[i] = 1;
          },
          RegionPlan::InAPass());
      if (std::find(read.begin(), read.end(), 0) != read.end()) throw UnreadRecord();
    }
    const std::vector<uint32_t> part = AssignLists(vectors, codebooks, count);
    lists.insert(lists.end(), part.begin(), part.end());
    CheckMetadataTexts(texts);
  }
  return lists;
}

void EncryptedIndex::MoveStored(const std::vector<uint64_t>& keys, const TrainingMove* move, bool every_record) {
  const uint64_t n = move != nullptr ? move->order.size() : keys.size();
  MovedChunk chunk(index_config->dimension * sizeof(float));
  const uint64_t chunk_items = WriteChunkItems(index_config->dimension);
  for (uint64_t first = 0; first < n; first += chunk_items) {
    const uint64_t count = std::min(chunk_items, n - first);
    chunk.Start(count);
    chunk.TakeHeld(keys, move, first);
    chunk.ReadRest(*engine);
    if (move != nullptr) {
      chunk.part.input_tokens.assign(move->lists.begin() + first, move->lists.begin() + first + count);
    } else {
      chunk.part.input_tokens.assign(count, 0);
    }
    if (!chunk.AllRead()) {
      if (every_record) throw std::runtime_error(kUnreadable);
      // Putting items back: an item whose record is gone cannot come back.
      chunk.KeepRead();
    }
    if (chunk.keys.empty()) continue;
    if (move != nullptr) {
      StoreAssigned(chunk.part, &chunk.keys);
    } else {
      engine->StoreMoved(chunk.part, chunk.keys);
    }
  }
}

bool EncryptedIndex::RestoreUntrained(const std::vector<uint64_t>& keys,
                                      std::vector<Codebook>&& previous_codebooks) noexcept {
  quantizer->coarse_codebooks = std::move(previous_codebooks);
  is_trained = false;
  try {
    logger->Critical("Training failed after the lists were cleared; storing every item in list 0 again.");
    // Every item's record is still stored (its earlier or its moved
    // version), so the items come back from the stores themselves.
    engine->ClearLists(keys.size());
    MoveStored(keys, nullptr, /*every_record=*/false);
    engine->StoreSerializedIndex(SerializeIndex());
    engine->DropTrainingMarker();
    return true;
  } catch (const std::exception& e) {
    logger->Critical(std::string("Could not store the items in list 0 again: ") + e.what());
  } catch (...) {
    logger->Critical("Could not store the items in list 0 again.");
  }
  return false;
}

std::vector<uint8_t> EncryptedIndex::TrainAndSerialize(const Matrix<float>& vectors, const TrainingConfig& config,
                                                       bool delete_index) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!engine) FailNotConnected();
  // Deleting the stored index is a change: taken first, so the refresh of
  // the trained state comes before this call trains.
  IndexWriterLock writers;
  if (delete_index) writers = LockWriters();
  // Codebooks of another width would be stored and later break assignment
  // and probe selection, which expect the index's dimension.
  if (vectors.rows == 0) {
    LogAndThrow<std::invalid_argument>(*logger, "Training vectors cannot be empty.");
  }
  if (vectors.cols != index_config->dimension) FailDimension(vectors.cols);
  quantizer->coarse_codebooks = TrainCodebooks(vectors, config);
  prefilter_cache_.Forget();  // its kept lists name the old codebook's lists
  // An untrained index keeps its items in list 0 without summaries.
  bool items_left_unsummarised = false;
  if (!is_trained && !delete_index) {
    for (uint32_t count : engine->counters()) items_left_unsummarised |= count != 0;
  }
  is_trained = true;
  if (items_left_unsummarised) unsummarised_items_ = true;
  std::vector<uint8_t> bytes = SerializeIndex();
  if (delete_index) engine->DeleteIndex(true);
  return bytes;
}

}  // namespace tavrel
