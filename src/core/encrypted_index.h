// One open index: its name, key, configuration, trained codebooks and the
// storage engine that holds its items. Built only by Client (CreateIndex,
// LoadIndex, LoadSerializedIndex); connected until DeleteIndex.
//
// Before training every item sits in list 0 and a query scans them all;
// training clusters the vectors into n_lists lists, and a query then scans
// only the lists whose centroids are nearest to it.
//
// Thread safety: every public operation takes the index's own mutex, so one
// object may be shared by several threads; their calls run one at a time.
// The mutex is recursive because operations call one another (training
// re-inserts items, a query filters). No operation calls back into Python,
// so a caller may wait for the mutex without the interpreter lock.
//
// Failures: std::invalid_argument for bad arguments, std::runtime_error for
// state, store and cipher failures, std::logic_error for an upsert on an
// index that is not connected (see kNotConnected) and for a second training.
// std::bad_alloc always leaves as itself.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/index_config.h"
#include "core/logger.h"
#include "core/matrix.h"
#include "core/prefilter_result.h"
#include "core/query_params.h"
#include "core/training_config.h"
#include "core/training_move.h"
#include "engine/engine_types.h"
#include "engine/index_writer_lock.h"
#include "engine/item_fields.h"
#include "engine/vector_rows.h"
#include "filter/prefilter_cache.h"
#include "search/codebook.h"
#include "search/search.h"

namespace tavrel {

class IndexEngine;
class TrainingRows;
namespace testing {
struct IndexInspector;
}  // namespace testing

inline constexpr const char* kNotConnected =
    "Not connected to any index. Please call `CreateIndex()` or `LoadIndex()` before calling this function.";

class EncryptedIndex {
 public:
  // An unconnected index holding a copy of the key; the factories install
  // the configuration and the engine. `logger` must not be null.
  EncryptedIndex(std::string index_name, const std::array<uint8_t, 32>& index_key, Logger* logger);
  // Releases the quantizer, the engine (which closes its stores; every write
  // call stored its counters already), the configuration and the name, then
  // wipes the key.
  ~EncryptedIndex();

  EncryptedIndex(const EncryptedIndex&) = delete;
  EncryptedIndex& operator=(const EncryptedIndex&) = delete;

  std::string IndexName() const;
  bool IsTrained() const;
  // A copy of the configuration; null once the index was deleted.
  std::unique_ptr<IndexConfig> CopyIndexConfig() const;

  // Adds items or replaces stored items of the same ids. Row i of `vectors`
  // belongs to ids[i]; `contents` and `metadata` are empty or one entry per
  // id. A repeated id keeps its first occurrence (with a warning). Any
  // failure while storing is thrown as std::runtime_error "Error ingesting: "
  // + cause + what the call left (see RunUpsertStep). The rows are read
  // where they lie while the call runs (a Matrix<float> converts); into an
  // untrained index they are stored a bounded chunk at a time, so the call
  // never holds a copy of them all.
  void Upsert(const VectorRows& vectors, const std::vector<std::string>& ids,
              const std::vector<std::vector<uint8_t>>& contents, const std::vector<std::string>& metadata);
  // The same, taking over the caller's lists instead of copying them.
  void Upsert(const VectorRows& vectors, std::vector<std::string>&& ids,
              std::vector<std::vector<uint8_t>>&& contents, std::vector<std::string>&& metadata);

  // One record per id that has a stored item, in the order of `ids` (an id
  // given twice gives two records). `include` holds ItemField codes; an
  // empty list asks for every field.
  std::vector<ItemRecord> Get(const std::vector<std::string>& ids, const std::vector<int32_t>& include);

  // Removes the items' records and contents. Their list entries stay, and
  // later list fetches leave the items out. Absent ids are no error.
  void Delete(const std::vector<std::string>& ids);

  // Removes everything the index stored and leaves the object unconnected:
  // no engine, no configuration, empty name, wiped key, untrained. A
  // deletion marker is stored first and removed last, with the CONFIG
  // entries; until then load_index refuses the index and create_index of
  // the same name and key finishes the deletion. A failure says whether the
  // deletion began, leaves the object connected, and the call made again
  // finishes the deletion.
  void DeleteIndex();

  // The serialized description of the index (name, configuration, codebooks, trained flag).
  std::vector<uint8_t> SerializeIndex() const;

  // ---- search (encrypted_index_query.cc) ----

  // The params.top_k nearest items of each query row, nearest first (ties by
  // id). Untrained: every item is scanned. Trained: the params.n_probes
  // lists nearest to each query (up to twice as many with params.greedy,
  // taken from lists the batch fetches anyway). Refused: no rows
  // (std::invalid_argument, before the connection test), not connected,
  // rows of another width than the index's dimension.
  QueryResults Query(const Matrix<float>& queries, const QueryParams& params);

  // ---- training (encrypted_index_train.cc) ----

  // Trains the coarse codebook (n_lists centroids) on `embeddings` and makes
  // it the index's, leaving the trained flag as it is. A failure leaves the
  // codebook as it was.
  void TrainQuantizers(const Matrix<float>& embeddings, const TrainingConfig& config);

  // Clusters the stored items into n_lists lists and stores each again in
  // its nearest list, then stores the serialized index. Refused, with
  // nothing changed: not connected, the GPU asked for, already trained
  // (std::logic_error), fewer items than lists (std::invalid_argument), and
  // every failure of training, list assignment or the items' metadata, all
  // of which run before the stores are cleared. A failure after that puts
  // the index back untrained with every item in list 0, or, when the stores
  // do not allow it now, leaves that to the next write call, train() or
  // load_index; its message is the cause and which of the two happened.
  void TrainIndex(const TrainingConfig& config);

  // Trains the coarse codebook on the caller's vectors, marks the index
  // trained and returns its serialized form; with delete_index, then removes
  // everything the index stored (the object stays connected and trained).
  // Without it, items stored before training stay in list 0 without
  // summaries, and every later filtered query probes among all lists.
  // Vectors must be non-empty rows of the index's dimension.
  std::vector<uint8_t> TrainAndSerialize(const Matrix<float>& vectors, const TrainingConfig& config,
                                         bool delete_index);

  // ---- metadata filtering (encrypted_index_filtering.cc) ----

  // The lists whose items may match `filters` (JSON text), judged from the
  // stored field summaries, and the coarse codebook restricted to them; a
  // list holding a matching item is never dropped. A query with the empty
  // filter text does not call it: every list is a candidate then. The
  // summaries read and the judgement are kept for the next call while the
  // stored counter map is unchanged and this object has not written (see
  // PrefilterCache); each call reads the counter map to know. Refused:
  // what ParseFilter refuses, as it throws it; any later failure (a stored
  // summary that does not decode, the store, "$in" with an operand that is
  // not an array) is logged at CRITICAL and thrown as std::runtime_error
  // "Error while pre-filtering: " + cause.
  PreFilterResult PreFiltering(const std::string& filters) const;
  // The items of `lists` whose metadata matches `filters`, each list keeping
  // its place (an emptied list stays as an empty range); the kept items are
  // viewed where they lie, as SelectItems gives them.
  CandidateLists PostFiltering(CandidateLists lists, const std::string& filters) const;
  // Widens the stored per-list summaries of the items' metadata fields;
  // `batch.input_tokens` gives each item's list. One read and one write of
  // the INDEX store for all touched paths; none when the documents hold no
  // member at all.
  void UpdateMetadata(const std::vector<std::string>& metadata, const ItemBatch& batch);

  // Log the not-connected error and throw it: at CRITICAL as
  // std::runtime_error, or, for upsert, at ERROR as std::logic_error.
  [[noreturn]] void FailNotConnected() const;
  [[noreturn]] void FailNotConnectedUpsert() const;
  // Log at ERROR and throw std::invalid_argument: vectors of `cols` columns
  // on an index of another dimension.
  [[noreturn]] void FailDimension(uint64_t cols) const;

  // Members are set by the factories in client.cc and by training; outside
  // them, read only through the operations above.
  int32_t cpu_threads = 0;  // thread count handed to the engine; 0: runtime default
  bool use_gpu = false;
  std::string index_name;
  std::unique_ptr<IndexConfig> index_config;
  std::unique_ptr<Quantizer> quantizer = std::make_unique<Quantizer>();
  bool is_trained = false;
  Logger* logger;
  // How long a change waits for the index's writer lock when other processes
  // share the stores (see LockWriters).
  std::chrono::milliseconds writer_lock_wait{kDefaultWriterLockWait};
  static constexpr std::chrono::milliseconds kDefaultWriterLockWait{30000};

 private:
  // The factories install the engine; tests look inside through an inspector.
  friend class Client;
  friend struct testing::IndexInspector;

  // The key and the engine are reached only by the operations above, under
  // the mutex.
  std::array<uint8_t, 32> index_key{};
  std::unique_ptr<IndexEngine> engine;

  template <typename Ids, typename Contents, typename Metadata>
  void UpsertImpl(const VectorRows& vectors, Ids&& ids, Contents&& contents, Metadata&& metadata);
  void CheckUpsertArguments(const VectorRows& vectors, const std::vector<std::string>& ids,
                            const std::vector<std::vector<uint8_t>>& contents,
                            const std::vector<std::string>& metadata) const;
  // Ingestion of a batch without repeated ids. Trained: `vectors` are its
  // rows as floats and its payloads are set. Untrained: item i's vector is
  // row i of `vectors`, or with `positions`, row positions[i]; the payloads
  // are made a chunk at a time as the items are stored.
  void IngestTrained(const VectorRows& vectors, ItemBatch& batch);
  void IngestUntrained(const VectorRows& vectors, const std::vector<size_t>* positions, ItemBatch& batch);
  // Whether no check of the engine can refuse a chunk of `batch` once an
  // earlier chunk is stored: every item fits a record and list 0 can take
  // them all (the counters are read afresh).
  bool FitsInChunks(const ItemBatch& batch);
  // Runs an ingestion step; a failure other than std::bad_alloc is logged at
  // CRITICAL and thrown as std::runtime_error "Error ingesting: " + cause.
  void RunIngestStep(const std::function<void()>& step);
  // The same for an upsert, whose message then says what the call left:
  // "; N of M items of this call were stored and are found; the call may be
  // repeated" once the engine began to store items, else "; nothing of this
  // call was stored".
  void RunUpsertStep(const std::function<void()>& step);
  // Stores a batch whose input_tokens hold each item's list: summaries first
  // (a failure wrapped as "Error updating metadata: ..."), then the items;
  // with `data_keys`, items whose records are stored already (training's
  // move, IndexEngine::StoreMoved). Run inside RunIngestStep, which wraps an
  // engine failure.
  void StoreAssigned(const ItemBatch& batch, const std::vector<uint64_t>* data_keys = nullptr);
  // Each vector's nearest centroid of `codebooks`; `items` is the number of
  // ids the codes must match.
  std::vector<uint32_t> AssignLists(const VectorRows& vectors, const std::vector<Codebook>& codebooks,
                                    uint64_t items) const;
  // Refuses an index type whose vectors are not quantized by the coarse codebook.
  void CheckQuantizedType() const;

  // Brings this handle up to date with the stored index at the start of a
  // call (one INDEX-store request, with the counter map): the codebooks and
  // trained flag are read again once another process trained the index,
  // and what pre-filtering kept is dropped on any change. Refuses an index
  // deleted, or deleted and created again, elsewhere. True while another
  // process's training moves the items.
  bool CatchUp();
  // The codebooks and trained flag as stored.
  void ReloadSerialized();
  // The query as an exhaustive scan over every item the training marker
  // names, while a training elsewhere moves them between lists. False,
  // with nothing returned, when no training is under way any longer.
  bool QueryDuringTraining(const Matrix<float>& queries, const QueryParams& params, QueryResults& results);

  QueryResults RetrieveTrained(const Matrix<float>& queries, const QueryParams& params);
  QueryResults RetrieveUntrained(const Matrix<float>& queries, const QueryParams& params);
  // One query without a filter over lists that no cache keeps, on the CPU:
  // each record scored as it is decrypted, into `results`. False when the
  // query or the lists need the scan over fetched rows.
  bool SearchScoredWhileFetched(const std::vector<uint32_t>& list_ids, const ProbeSelection& plan,
                                const Matrix<float>& queries, const QueryParams& params, QueryResults& results);
  // The lists fetched (or viewed in the cache), post-filtered when the
  // query has a filter, and scanned.
  QueryResults FetchAndScan(const std::vector<uint32_t>& list_ids, const ProbeSelection& plan,
                            const Matrix<float>& queries, const QueryParams& params);

  // k-means over `embeddings` (or rows read on demand) into n_lists
  // centroids; changes nothing.
  std::vector<Codebook> TrainCodebooks(const Matrix<float>& embeddings, const TrainingConfig& config) const;
  std::vector<Codebook> TrainCodebooks(TrainingRows& rows, const TrainingConfig& config) const;
  // Training reads the stored items a bounded chunk at a time, never all at
  // once: the data keys of list 0's items whose records are stored (deleted
  // items left out; with `parse_all` also those whose record does not
  // parse), their lists under `codebooks` (metadata checked on the way), and
  // the move that stores each again in its list (`lists`) or, with none, in
  // list 0. A move keeps every item's record in place.
  std::vector<uint64_t> StoredItemKeys(bool parse_all);
  // Training's first half, which changes nothing: `keys` of the stored
  // items, codebooks trained on them (returned) and each item's list under
  // them in `lists`. A record that does not parse starts it again once,
  // with every record parsed.
  std::vector<Codebook> TrainOnStored(const TrainingConfig& config, std::vector<uint64_t>& keys,
                                      std::vector<uint32_t>& lists, HeldRecords& held);
  // Training's second half: stores the training marker, takes `codebooks`
  // and moves every item into its list (`move`). A failed move is undone
  // (RestoreUntrained) and thrown; when `writers` (the lock the training
  // holds, or none) was lost meanwhile, the message says that instead of
  // what the loss made fail.
  void MoveIntoTrainedLists(const std::vector<uint64_t>& keys, std::vector<Codebook>&& codebooks,
                            const TrainingMove& move, const IndexWriterLock& writers);
  // The assignment takes the records `held` holds from there and reads the
  // others.
  std::vector<uint32_t> AssignStored(const std::vector<uint64_t>& keys, const std::vector<Codebook>& codebooks,
                                     const HeldRecords& held);
  // Without `move`, the items of `keys` go into list 0 in key order.
  void MoveStored(const std::vector<uint64_t>& keys, const TrainingMove* move, bool every_record);
  // After a failed move: stores every item of `keys` in list 0 again,
  // untrained, and removes the training marker. False when the stores did
  // not allow it (the marker then stays for the next writer). Never throws.
  bool RestoreUntrained(const std::vector<uint64_t>& keys, std::vector<Codebook>&& previous_codebooks) noexcept;
  // When a training marker is stored, a training was interrupted: a
  // complete one (its trained form stored) only loses its marker, any other
  // is undone, every item of the marker back in list 0. Runs under the
  // writer lock before a change does anything else, and when an index is
  // loaded while the lock is free (FinishChangesOnLoad). A failure is std::runtime_error saying the next writer tries
  // again.
  void FinishInterruptedTraining();
  // Throws when a metadata text could not be summarised for filtering.
  void CheckMetadataTexts(const std::vector<std::string>& metadata) const;

  // Takes the index's writer lock across processes, with the engine's
  // stores fenced by it (empty when the stores are one process's own), held
  // by every change from before it reads the list counters until after it
  // has written them. Once it is held, the trained state and codebooks are
  // read again, as another process may have trained the index meanwhile.
  // Waiting longer than writer_lock_wait fails with std::runtime_error
  // naming the index, before anything is written.
  IndexWriterLock LockWriters();
  // The lock alone, without reading the trained state again: for the
  // deletion of the whole index, which a failure may have left without it.
  IndexWriterLock TakeWriterLock();
  // LockWriters, then FinishInterruptedTraining: how every change but the
  // deletion of the whole index begins.
  IndexWriterLock BeginChange();
  // What a freshly loaded index does before it is handed out: finishes an
  // interrupted training when a marker is stored and the writer lock is
  // free at once. A training in progress elsewhere holds the lock: the index
  // then opens without waiting, and its queries read every item the marker
  // names until the training is done.
  void FinishChangesOnLoad();

  // Set when TrainAndSerialize marks an index trained whose stored items
  // stay in list 0 without field summaries: pre-filtering then keeps every
  // list, since no summary speaks for those items.
  bool unsummarised_items_ = false;
  // How many bytes of the records it reads training may hold for its move
  // when the DATA store is outside this process (training_move.h).
  uint64_t training_hold_budget_ = HeldRecords::BudgetForThisMachine();

  // What pre-filtering read and judged, for the calls that follow. Forgotten
  // by every change before it writes (TakeWriterLock) and whenever the
  // codebooks change.
  mutable PrefilterCache prefilter_cache_;

  mutable std::recursive_mutex mutex_;
};

}  // namespace tavrel
