// IndexEngine: the storage layer of one index. It derives the index's keys,
// keeps the per-list counters, writes items as label entries (INDEX store),
// encrypted records (DATA store) and encrypted contents (ITEMS store), reads
// lists back through its list cache, and keeps the engine-parameter and
// serialized-index entries in the CONFIG store.
//
// What the stores see: derived 64-bit keys, 8-byte masked values and
// CipherBlob values; the config entries under index name + ".ixp"/".ixb";
// while a training moves items, the training marker in the DATA store.
//
// The DATA store holds every live item's record; the lists (INDEX store)
// are an index over it. The counter map is written only by a write call
// that holds the index's writer lock and has read it afresh, before any
// entry that takes one of its counter values: no stored entry ever lies
// beyond the stored counters, whatever fails.
//
// Thread safety: none; one caller at a time. Parallel work (label
// derivation, ciphers) runs in OpenMP regions inside the calls, which never
// let an exception escape a region.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/sleeping_team.h"
#include "core/logger.h"
#include "engine/candidate_lists.h"
#include "engine/codec.h"
#include "engine/counter_map_memo.h"
#include "engine/cold_fetch.h"
#include "engine/crypto/crypto.h"
#include "engine/index_state.h"
#include "engine/index_writer_lock.h"
#include "engine/item_fields.h"
#include "engine/label_cache.h"
#include "engine/labels.h"
#include "engine/list_cache.h"
#include "engine/list_seeds.h"
#include "engine/engine_types.h"
#include "engine/crypto/secret_key.h"
#include "engine/spare_block.h"
#include "engine/summary_memo.h"
#include "engine/fetch_scratch.h"
#include "engine/late_names.h"
#include "stores/backing_store_factory.h"
#include "stores/keystore.h"

namespace tavrel {

// INDEX-store key of the counter map.
constexpr uint64_t kCounterMapKey = 0xFFFFFFFFFFFFFFFFull;
// DATA-store key of the training marker (another key than the counter map's:
// a PostgreSQL item table keeps one row per key for both stores).
constexpr uint64_t kTrainingMarkerKey = 0xFFFFFFFFFFFFFFFEull;
// INDEX-store key of the index-state entry (engine/index_state.h).
constexpr uint64_t kIndexStateKey = 0xFFFFFFFFFFFFFFFDull;
// Records and label entries go to the stores this many at a time.
constexpr size_t kStorageBatchSize = 10000;
// The largest value a list's counter takes: counters are stored as u32.
constexpr uint64_t kMaxCounter = std::numeric_limits<uint32_t>::max();
// What one chunk of a batch's lists fetched a chunk at a time may take at
// least (payloads and fetch arrays; a chunk may take an eighth of the
// request): small beside a large index's records, and large enough that
// each chunk's regions and seed selection cost little beside reading it
// (bench/run.sh query-path, row "chunks").
constexpr uint64_t kFetchChunkBytes = uint64_t{32} << 20;
// The most ciphertext bytes a wide ReadRecords run reads in one store call:
// a server store asked for much of its table at once reads it in its
// cheapest form, a scan of the table's pages where it has one (bench/run.sh
// train-store: one read of every record in one call), as the cold fetch of
// a server store holds its ciphertexts up to the same bound.
constexpr uint64_t kWideRecordRunBytes = uint64_t{64} << 20;
// Suffixes of the two CONFIG-store entries.
constexpr const char* kParamsSuffix = ".ixp";
constexpr const char* kSerializedIndexSuffix = ".ixb";
// The free text of the ".ixp" entry of an index created with a counter map
// and an items marker (index_lifecycle.cc): its locations are told by them.
constexpr const char* kMarkedStoresParam = "marked-stores:1";

class IndexEngine {
 public:
  using Keystore = backing_store::Keystore;
  using StoreFactory = backing_store::StoreFactory;

  // Creates the engine of a new index: builds its stores (INDEX, DATA,
  // CONFIG, ITEMS); where the CONFIG store keeps entries, finishes a
  // deletion of an index of this name and key that did not end (its
  // deletion marker, under the index's writer lock), refuses a name whose
  // ".ixp" entry exists ("Index name <name> already exists") and refuses
  // entries of this name and key in the INDEX store that the config
  // location does not list (an index kept under another config location),
  // removing nothing of them; then writes the counter map, the items marker
  // and the ".ixp" entry (only the last where config entries are not kept;
  // a failure removes what was written), and derives the subkeys. `make_store` defaults to
  // CreateBackingStore. Throws; leaves no engine behind on failure.
  IndexEngine(const IndexEngineParams& params, Logger* logger);
  IndexEngine(const IndexEngineParams& params, Logger* logger, const StoreFactory& make_store);

  // Opens the engine of a stored index: sizes come from its ".ixp" entry,
  // counters from the INDEX store; thread count, GPU flag and cache size from
  // `params`.
  static std::unique_ptr<IndexEngine> LoadExisting(const IndexEngineParams& params, Logger* logger);
  static std::unique_ptr<IndexEngine> LoadExisting(const IndexEngineParams& params, Logger* logger,
                                                   const StoreFactory& make_store);

  // Wipes the keys and closes the stores. Writes nothing: counters are
  // written only by the write calls themselves, so a handle released after
  // a failure never puts back counters that another process advanced.
  ~IndexEngine();

  IndexEngine(const IndexEngine&) = delete;
  IndexEngine& operator=(const IndexEngine&) = delete;

  // Adds a batch: the counters are read afresh, each item takes the next
  // counter value of its list, and the advanced counter map is stored before
  // anything else; then each item's contents, label entry and record are
  // stored (its earlier version replaced). The whole batch is checked before
  // anything changes (std::invalid_argument for sizes, widths and list ids;
  // std::length_error for oversized items and full lists;
  // std::runtime_error when GPU support is requested). A failure of the
  // counter save stores nothing; a later one is thrown as PartlyStored
  // (write_failure.h) with the items stored in full, and never leaves an
  // item without both its earlier and its new version, nor a stored item
  // that a list fetch does not find.
  void AddItems(const ItemBatch& batch);

  // The items of the given lists, in request order: list j owns rows
  // token_indices[j] .. token_indices[j + 1]. Items whose record is gone
  // (deleted by id) are left out; an item held by two requested lists comes
  // once, in the earlier one. List ids must be below the list count
  // (std::invalid_argument). Writes nothing.
  CandidateBatch RetrieveItems(const std::vector<uint32_t>& list_ids);

  // The lists as RetrieveItems gives them, read where they lie: a cached
  // list is shared with the cache, not copied, and a fetched one is viewed
  // in the fetched rows (or in its new cache block). Fetching and caching
  // are those of RetrieveItems. When lists of the request may share an item
  // (an id re-added to another list), the merged batch is viewed instead,
  // so every item still comes once. Refusals as RetrieveItems, and
  // std::runtime_error when payloads are not whole float32 vectors.
  // `scan_region`, when given, becomes how a scan of the lists may run: on
  // the engine's sleeping team when the machine is busy, and reusing the
  // fetch's team when its decryption was worth one. `names_later` (for a
  // scan that reads no metadata but its results'): with the cache off and
  // records viewed in the store, no item is named until the scan asks for
  // its id or metadata (CandidateLists::late_names_failed() then tells
  // whether every name asked for could be made).
  CandidateLists RetrieveLists(const std::vector<uint32_t>& list_ids, RegionPlan* scan_region = nullptr,
                               bool names_later = false);

  // One query's distance to a stored payload, as the scan would score it.
  using PayloadScore = tavrel::PayloadScore;
  // What RetrieveScored gives: the items as RetrieveLists would view them
  // (vectors null), each item's score, and, where the records are viewed
  // in the store, an empty id and metadata text for every item until
  // name_items (which decrypts the named items' records again) fills them
  // in; name_items is empty when they are filled in already. name_items
  // reads the records where the store keeps them: call it before the
  // stores change.
  struct ScoredLists {
    CandidateLists lists;
    std::vector<float> scores;
    NameItems name_items;
    // RetrieveBatchScored only: the entry of each item of `lists` when
    // some entries gave no item; empty when item e is entry e.
    std::vector<uint64_t> item_entries;
  };
  // RetrieveLists for one query over lists no cache keeps: each record is
  // scored as it is decrypted, by the worker that decrypts it, and no
  // payload is kept, so nothing is copied for the scan to read again.
  // False, with nothing returned, when the list cache is on or the lists
  // may share an item (which the merged batch of RetrieveLists resolves):
  // the caller then takes RetrieveLists. Refusals as RetrieveLists.
  // `keep`, when given, is asked of each decrypted record's metadata text
  // and score: the items it refuses are left out of out.lists as if never
  // fetched (the lists' other items keep their order). Whether the lists may share an item is judged on every read
  // item, kept or not, as RetrieveLists judges it.
  using RecordKeep = tavrel::RecordKeep;
  bool RetrieveScored(const std::vector<uint32_t>& list_ids, const PayloadScore& score, ScoredLists& out,
                      const RecordKeep* keep = nullptr);

  // RetrieveScored for a query batch: begin(starts) is told where each
  // list's entries begin (list j of the request: entries starts[j] ..
  // starts[j + 1] - 1) and says whether to go on; then score(e, payload)
  // is called for every entry e as its record is decrypted; item i of
  // out.lists is entry i, or entry out.item_entries[i] when some entries
  // gave no item (a deleted or unreadable record); out.scores stays empty.
  // False, before anything is read, when the lists hold no entries or
  // begin declines, and, after a fetch, when the records were not viewed
  // in the store or the lists may share an item: an engine that met one of
  // those takes no scored batch again. Refusals as RetrieveLists.
  bool RetrieveBatchScored(const std::vector<uint32_t>& list_ids,
                           const std::function<bool(const std::vector<uint64_t>& starts)>& begin,
                           const EntryScore& score, ScoredLists& out);

  // What RetrieveInChunks hands over for each chunk: lists [first_list,
  // first_list + lists.n_lists()) of the request, viewed as RetrieveLists
  // views them, their items numbered from first_item among the request's
  // and left unnamed; `scan_region` as RetrieveLists' (one chunk's fetch).
  using ChunkScan = std::function<void(const CandidateLists& lists, uint64_t first_list, uint64_t first_item,
                                       const RegionPlan& scan_region)>;
  // RetrieveLists(list_ids, scan_region, true) a chunk of lists at a time,
  // for a scan that keeps only what it chose from each chunk: the request's
  // lists are cut in order into chunks whose payloads and fetch arrays
  // take at most fetch_chunk_bytes() or an eighth of the request's, the
  // larger (a larger list alone is a chunk),
  // and each chunk is fetched, handed to scan and released before the next
  // is fetched, so that a batch over most of the index never holds most of
  // its vectors. Every chunk reads the counters read at the start. `names`
  // then numbers every item of the request as RetrieveLists would, its
  // items unnamed until name_items (which decrypts the named items'
  // records again, where the store keeps them: call it before the stores
  // change) names them; it throws when one no longer reads.
  // False, before anything is read, when the list cache is on or a store
  // does not show its records where it keeps them, and, after some chunks
  // were handed over, when the lists may share an item (which only
  // RetrieveLists' merged batch resolves): the caller then takes
  // RetrieveLists, and an engine that met that takes no chunks again.
  // Refusals as RetrieveLists.
  bool RetrieveInChunks(const std::vector<uint32_t>& list_ids, const ChunkScan& scan, CandidateLists& names,
                        NameItems& name_items);
  uint64_t fetch_chunk_bytes() const { return fetch_chunk_bytes_; }
  void set_fetch_chunk_bytes(uint64_t bytes) { fetch_chunk_bytes_ = bytes; }

  // ---- training's move of every item into its list (reads in training_store_io.cc) ----

  // The distinct items of `list` by data key, in list order (an item entered
  // twice counts at its first entry). Reads label entries only, so items
  // deleted by id are among them. List id below the list count
  // (std::invalid_argument). Writes nothing.
  std::vector<uint64_t> ListItemKeys(uint32_t list);

  // Reads and decrypts the records under keys[0, count), a bounded run at a
  // time, and calls use(i, record) for each one that is stored and parses,
  // from the decrypting workers in parallel; the record's bytes are valid
  // only during that call, and `use` must write only what belongs to i and
  // must not call the stores (the next run is looked up meanwhile).
  // Absent records are skipped. Store and cipher failures are thrown as a
  // list fetch throws them. Writes nothing. `region`: how the decryption
  // runs (see DecryptEach). `run_bytes`: about how many bytes of
  // ciphertexts a store that copies its values out reads per call (0: a
  // few MiB, kWideRecordRunBytes at most).
  using RecordUse = std::function<void(uint64_t i, const DataRecordView& record)>;
  void ReadRecords(const uint64_t* keys, uint64_t count, const RecordUse& use,
                   const RegionPlan& region = RegionPlan(), uint64_t run_bytes = 0);
  // Records one ReadRecords call reads per store call at kWideRecordRunBytes.
  uint64_t RecordsPerWideRun() const;

  // Leaves out of `keys` those without a stored record, keeping their order.
  // Looks only at whether a value is stored: nothing is decrypted. Store
  // failures are thrown. Writes nothing.
  void KeepStored(std::vector<uint64_t>& keys);

  // Empties every list: the INDEX store (label entries, field summaries),
  // the counters (an absent counter map reads as zeros) and the cache, and
  // rewrites the ".ixp" entry. Records and contents stay where they are.
  // The caller stored the training marker first: the index-state entry is
  // put back marked as training, so that other handles read the marked
  // items until MarkReady. `entries_to_come`, the label entries about to be
  // stored again, lets the INDEX store size its table once.
  void ClearLists(uint64_t entries_to_come = 0);

  // ---- the index as it is now (index_engine_state.cc) ----

  // What a call learns from the index-state entry about the time since this
  // engine last looked.
  struct Freshness {
    bool changed = false;            // the entry changed: the list cache was dropped
    bool reload_serialized = false;  // the serialized index was stored again (or is met for the first time)
    bool training_elsewhere = false; // a training moves the items; the training marker names them all
  };
  // Reads the counter map and the index-state entry in one INDEX-store
  // request; the next list fetch takes these counters instead of reading the
  // map again. Refuses (std::runtime_error naming the index) an index that
  // was deleted and created again since this engine first saw its entry,
  // and, with `refuse_deleted`, one that was deleted. An entry that does not
  // open or parse is std::runtime_error. An index without an entry (made by
  // an older build) is served as it is.
  Freshness CheckIndexState(bool refuse_deleted = true);
  // Whether the index-state entry still holds what the last CheckIndexState
  // saw, absent or not (one small read).
  bool IndexStateUnchanged();
  // Under the writer lock: writes the entry, with a fresh incarnation, for
  // an index that has none.
  void EnsureIndexState();
  // A training is about to move the items (its marker is stored).
  void MarkTraining();
  // The lists are whole again after a training was done, undone or
  // finished: the entry is ready and its generation moves on.
  void MarkReady();
  // Of the items the training marker names, those whose record is stored,
  // as one list; false when no marker is stored. Writes nothing.
  bool ReadMarkedItems(CandidateBatch& out);

  // ---- the training marker ----
  // Written before a training changes the lists and removed once it is
  // done or undone, so that an interrupted training is found and finished
  // by the next writer. It holds the data keys of the items that were in
  // list 0, and the index-state entry's incarnation and generation, encrypted
  // under the index key as the counter map is.

  void StoreTrainingMarker(const std::vector<uint64_t>& list0_keys);
  // False when no marker is stored; a marker that does not decrypt or parse
  // is std::runtime_error.
  bool LoadTrainingMarker(std::vector<uint64_t>& list0_keys);
  void DropTrainingMarker();

  // Stores items that already have records again, in the lists
  // batch.input_tokens names: each takes the next counter value of its list
  // and a new label entry, and its record is replaced under its data key
  // (data_keys[i], one per item). Contents are not touched (batch.contents
  // must be empty). Checks and counter upkeep as AddItems.
  void StoreMoved(const ItemBatch& batch, const std::vector<uint64_t>& data_keys);

  // One decrypted metadata summary per field path, empty where none is
  // stored. Stored bytes identical to those this engine last read or wrote
  // under a path are not decrypted again (summary_memo.h).
  std::vector<std::vector<uint8_t>> LoadCentroidMetadata(const std::vector<std::string>& field_paths);
  // Stores summaries[i] encrypted under field_paths[i], replacing what was
  // there, in one INDEX-store request. Refused (std::invalid_argument): no
  // paths, or counts that differ.
  // Once stored, each summary is kept with its bytes for the next load.
  void StoreCentroidMetadata(const std::vector<std::string>& field_paths,
                             std::vector<std::vector<uint8_t>> summaries);
  const SummaryMemo& summary_memo() const { return summary_memo_; }

  // Clears the INDEX and DATA stores, zeroes the counters and rewrites the
  // ".ixp" entry. With delete_all, writes the deletion marker first and
  // puts the index-state entry in the deleting phase (other handles then
  // refuse every call but delete_index), then empties the DATA, ITEMS and
  // INDEX stores (each in the steps its store takes) and removes the CONFIG
  // entries with the marker last; a failure
  // after the marker was written is thrown as DeletionUnfinished
  // (write_failure.h): this call made again, or creating the index again
  // with the same name and key, finishes the deletion.
  void DeleteIndex(bool delete_all);

  // Called on an opened engine: refuses (std::runtime_error, logged) an
  // index whose deletion did not finish (UnfinishedDeletionText), and
  // locations that do not hold the index, naming the location: an INDEX
  // (and DATA) location without its counter map or training marker, and an
  // ITEMS location without its items marker. An index made by an older
  // build has no items marker, and no counter map until its first write:
  // it is refused on the INDEX location only when `held_items` (it was
  // trained) says it had one. Reads only.
  void CheckStoredHere(const IndexEngineParams& params, bool held_items);
  // What a call on an index whose deletion did not finish is told.
  std::string UnfinishedDeletionText() const;

  // One record per id that has a stored item, in the order of `ids` (an id
  // given twice gives two records), with the fields `fields` asks for; the
  // contents are read only when asked for. A stored record that does not
  // parse is std::runtime_error. Writes nothing.
  std::vector<ItemRecord> GetItems(const std::vector<std::string>& ids, ItemFieldMask fields);

  // Removes the items' records (DATA) and contents (ITEMS). The cached lists
  // holding them are dropped first, so no cache serves a deleted item even
  // when a store fails part-way. List entries and counters stay: later
  // fetches leave the items out, and an item whose record a failure left in
  // place is still found. Absent ids are no error.
  void DeleteItems(const std::vector<std::string>& ids);

  // The CONFIG-store entries, encrypted under the index key.
  void StoreSerializedIndex(const std::vector<uint8_t>& bytes);
  void PushEncryptedConfig(const std::string& entry_name, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> LoadEncryptedConfig(const std::string& entry_name);
  std::vector<uint8_t> SerializeParams() const;

  // The counter map in the INDEX store.
  void SaveCounterMap();
  void LoadCounterMap();
  // The counters from a stored map's bytes (empty: none stored), opened
  // only when they differ from the bytes seen last.
  void ApplyCounterMap(std::vector<uint8_t> value);

  // Refuses (std::runtime_error, not logged) an engine opened with the GPU
  // flag, or a caller that asks for the GPU, which this build cannot serve:
  // called before a change that would otherwise fail only part-way.
  void CheckCpuOnly(bool gpu_requested = false) const;

  // ---- the writer lock, and what the index core reads of the stores ----

  // Takes the index's writer lock across processes, waiting at most `wait`,
  // and ties every store's writes to it (see IndexWriterLock). Empty where
  // the stores are this process's alone. When the wait runs out:
  // std::runtime_error naming the index, and nothing is written.
  IndexWriterLock LockWriters(std::chrono::milliseconds wait);

  // The counter map's bytes as the INDEX store holds them (sealed; empty
  // when none is stored): they change with every write call that stores
  // items. One store read; changes nothing the engine keeps.
  std::vector<uint8_t> StoredCounterMap();

  // Whether the DATA store keeps the records in this process, so that
  // reading them again costs no store round trip.
  bool RecordsInProcess();

  // The number of entries in the DATA store: one per stored record, and
  // the training marker while one is stored.
  uint64_t StoredRecordCount();

  // The stores themselves, for tests that look at or damage stored bytes.
  Keystore& index_store() { return *index_store_; }
  Keystore& data_store() { return *data_store_; }
  Keystore& items_store() { return *items_store_; }
  Keystore& config_store() { return *config_store_; }
  const uint8_t* data_subkey() const { return data_subkey_.data(); }
  const uint8_t* content_subkey() const { return content_subkey_.data(); }
  const uint8_t* centroid_metadata_subkey() const { return centroid_metadata_subkey_.data(); }
  int64_t payload_size() const { return payload_size_; }
  int64_t vocab_size() const { return vocab_size_; }
  int64_t tree_depth() const { return tree_depth_; }
  const std::vector<uint32_t>& counters() const { return counters_; }
  const ListCache& cache() const { return cache_; }
  // Lists whose seed was derived so far (seeds are derived on first use).
  size_t derived_seeds() const { return seeds_.derived(); }
  const std::string& index_name() const { return index_name_; }

 private:
  // Sets the fields every engine takes from `params`; the engine saves
  // nothing until a create or open completes.
  struct FromParams {};
  IndexEngine(const IndexEngineParams& params, Logger* logger, FromParams);

  // Applies the thread count, derives the name key and index hash, and
  // builds the four stores in the order INDEX, DATA, CONFIG, ITEMS.
  void Connect(const IndexEngineParams& params, const StoreFactory& make_store);
  void DeriveSubkeys();
  // The seeds of `list_ids` (ids below the list count), derived on first use.
  SeedSelection SelectSeeds(const std::vector<uint32_t>& list_ids);
  // Refuses, through `log`, an engine without label rounds.
  void CheckTreeDepth(Logger& log) const;
  // Every refusal of AddItems, made before anything changes.
  void CheckBatch(const ItemBatch& batch) const;
  // CheckBatch's steps: the counts of the batch's parts; the payload rows
  // and width (which it returns); then, only where a pass over the items on
  // a team finds a failure or a list near its limit, each item in order and
  // the room left in each list.
  void CheckBatchCounts(const ItemBatch& batch, Logger& log) const;
  uint64_t CheckBatchPayloads(const ItemBatch& batch, Logger& log) const;
  bool ItemsNeedCloserLook(const ItemBatch& batch, uint64_t width) const;
  void CheckEachItem(const ItemBatch& batch, uint64_t width, Logger& log) const;
  // Positions of the items whose id already has a record; evicts the
  // cached lists that hold those ids.
  std::vector<size_t> FindEarlierVersions(const ItemBatch& batch, const std::vector<uint64_t>& data_keys);
  // Tells the INDEX and DATA stores how much a batch adds: one label entry
  // per item, and the records of the items `replaced` (ascending) does not
  // name.
  void ReserveForNewItems(const ItemBatch& batch, const std::vector<size_t>& replaced);
  // What AddItems and StoreMoved share: counters reloaded, the batch
  // checked, counter values taken and the advanced counters stored, then
  // `store` run with them and the seeds; then the cache is kept in step.
  // `store` keeps `progress` up to date; a failure of it once it began to
  // write is thrown as PartlyStored, an earlier one as it is.
  struct WriteProgress {
    bool began = false;   // a store write of the batch was sent
    uint64_t stored = 0;  // items stored in full
  };
  using StoreStep = std::function<void(const std::vector<uint32_t>& counter_values, const SeedSelection& seeds,
                                       WriteProgress& progress)>;
  void StoreWithCounters(const ItemBatch& batch, const StoreStep& store);
  // The label entries and masked keys of items taking `counter_values`.
  void DeriveLabels(const SeedSelection& seeds, const std::vector<uint32_t>& counter_values,
                    const std::vector<uint64_t>& data_keys, std::vector<uint64_t>& labels,
                    std::vector<uint64_t>& masked_keys) const;
  // DeleteIndex's removal of the INDEX and DATA stores (and with delete_all
  // the ITEMS store), and of what the engine keeps of them.
  void DeleteStores(bool delete_all);
  // The whole deletion after its marker: every store, the CONFIG entries last.
  void RemoveEverything();
  // Ties every store's writes to `lock` (Keystore::FenceWrites); nullptr
  // leaves them unfenced.
  void FenceWrites(const backing_store::WriterLock* lock);
  // Creation's checks of the name (see the constructor).
  void ClaimName(const IndexEngineParams& params);
  // Under the writer lock: removes what a deletion that did not end left,
  // unless another process finished it meanwhile.
  void FinishLeftovers();
  // Whether the stored deletion marker of this name opens under this
  // engine's key (an index of the same name and another key has its own).
  bool MarkerOpensHere();
  // Writes a new index's entries: where its config entries are kept, what
  // tells its locations later (the counter map of zeros, the items marker,
  // noted in the ".ixp" free text), then the ".ixp" entry; a failure
  // removes what it wrote.
  void WriteNewIndex(const IndexEngineParams& params);
  bool MarkedStores() const;
  // Whether the INDEX store holds the counter map, or the DATA store the
  // training marker, of this name and key.
  bool HoldsIndexEntries();
  std::string DeletionMarkerName() const;
  uint64_t ItemsMarkerKey() const;
  std::vector<uint8_t> SealedMarker() const;
  // Deletes every value of `store` (the `kind` store); a value left behind
  // is std::runtime_error, logged.
  void EmptyStore(Keystore& store, const std::string& kind);
  // The index-state entry stored as `state` (a fresh IV) and kept as seen.
  void PushIndexState(const IndexState& state);
  // The training marker's plaintext and the size of its part before the
  // keys; std::runtime_error for a marker that does not open or parse.
  std::vector<uint8_t> OpenTrainingMarker(std::vector<uint8_t> value, size_t& head);
  // Takes the incarnation and generation a training marker kept into
  // `state` (a marker written for an index without an entry keeps none).
  void TakeMarkedState(std::vector<uint8_t> value, IndexState& state);
  // After the INDEX store was emptied: the entry put back as it was, or,
  // with `training`, marked as training.
  void RestoreIndexState(bool training = false);
  // The counter map and the index-state entry, in one INDEX-store request.
  std::vector<std::vector<uint8_t>> ReadMapAndState();
  // When an index is opened: its counters, and its state entry taken as
  // what later calls compare with.
  void OpenIndexState();
  // CheckIndexState's two rare cases: the entry is gone, or other bytes.
  Freshness StateMissing(bool map_absent, bool refuse_deleted);
  Freshness StateChanged(std::vector<uint8_t> blob, bool refuse_deleted);
  // A deletion of the whole index began (its state entry says so): every
  // call but the deletion's is refused (std::runtime_error, logged).
  [[noreturn]] void RefuseDeleting() const;
  // The deletion's second step, after its marker: the state entry, where
  // the index has one, tells every handle that the index is being deleted.
  void MarkDeleting();
  // Counters, item-id size and cache as an index without lists has them.
  void ForgetLists();
  // ForgetLists, and the ".ixp" entry rewritten.
  void ResetLists();
  // A value sealed as one row under the index key (config entries, the
  // counter map, the training marker), and opened again: the cipher's
  // errors are thrown.
  std::vector<uint8_t> SealUnderIndexKey(std::vector<uint8_t> plain) const;
  std::vector<uint8_t> OpenUnderIndexKey(std::vector<uint8_t> blob) const;
  // Records and label entries a storage batch at a time, each batch's label
  // entries before its records; `progress` counts the items whose batch
  // is stored. `records_stored`: every record replaces a stored one.
  void StoreItemBatches(const std::vector<uint64_t>& data_keys, const ItemBatch& batch,
                        const std::vector<uint64_t>& labels, const std::vector<uint64_t>& masked_keys,
                        WriteProgress& progress, bool records_stored = false);
  // What StoreItemBatches does to one storage batch, and the buffers that
  // every batch of a call reuses (index_engine_writes.cc).
  class StorageBatches;
  void KeepCacheInStep(const ItemBatch& batch, const std::vector<uint32_t>& counter_values);
  // One storage batch of StoreMoved: the label entries, and the records,
  // which replace stored ones (training_store_io.cc).
  void PushMovedBatch(const std::vector<uint64_t>& labels, const std::vector<std::vector<uint8_t>>& entries,
                      const std::vector<uint64_t>& data_keys, const std::vector<std::vector<uint8_t>>& records);
  // What the cold fetch and training's reads read from, and the request of
  // a cold fetch of `lists` (engine/cold_fetch.h).
  EntrySource Entries();
  ColdFetchRequest FetchRequest(const std::vector<uint32_t>& lists);
  // Joins the cached and fetched lists of a request into one batch and
  // caches the fetched ones.
  CandidateBatch MergeLists(const std::vector<uint32_t>& list_ids, const CacheSplit& split, FetchedLists& fetched);
  // Fills in the ids and metadata texts of `items` of a scored fetch's rows
  // from their records, decrypted again. Throws when one no longer reads.
  void NameScoredItems(const std::vector<uint64_t>& items, const std::vector<ByteView>& records, LateNames& names);
  // RetrieveLists' view of fetched rows whose items are named on demand
  // from their records (late_rows.cc); every list of the request was fetched.
  CandidateLists ViewNamedLater(FetchedLists& fetched, std::shared_ptr<FetchScratch> scratch);
  // RetrieveBatchScored's fetch of `whole` (whose entries begin at
  // `starts`), a chunk of lists at a time as RetrieveInChunks cuts them, so
  // that the per-entry arrays of a batch over most of the index are those
  // of one chunk: `out` gets every list's rows and records, item_entries
  // each row's entry when some entry gave no row (else it stays empty).
  // False when a chunk's records were not viewed or the lists may share an
  // item.
  bool FetchScoredInChunks(const std::vector<uint32_t>& list_ids, const ColdFetchRequest& whole,
                           const std::vector<uint64_t>& starts, const EntryScore& score, FetchScratch& scratch,
                           FetchedLists& out, std::vector<uint64_t>& item_entries);
  // A cold fetch's per-entry arrays: the ones kept from the last fetch when
  // free. They are kept again afterwards while they hold at most
  // kMostScratchBytesPerItem per stored item (or kMinKeptScratchBytes).
  std::shared_ptr<FetchScratch> TakeScratch();
  // The checks, counter reload and cache split every fetch starts with.
  CacheSplit PrepareFetch(const std::vector<uint32_t>& list_ids);

  int64_t tree_depth_ = 0;
  int64_t vocab_size_ = 0;
  int64_t cpu_threads_ = 1;
  bool gpu_accelerated_ = false;
  int64_t payload_size_ = 0;
  std::vector<uint32_t> counters_;
  // The stored counter map last opened or written, with its counters.
  CounterMapMemo counter_memo_;
  // The field summaries last read or written, with their stored bytes.
  SummaryMemo summary_memo_;
  // Set by CheckIndexState: the counters were just read, and the next fetch
  // takes them.
  bool counters_fresh_ = false;
  // The index-state entry as last seen or written (bytes empty: none seen).
  IndexState state_;
  std::vector<uint8_t> state_blob_;
  // The entry's bytes as the last CheckIndexState found them (or this
  // engine wrote them), empty when absent.
  std::vector<uint8_t> last_seen_state_;
  // Whether the CONFIG store keeps entries, which tell a deleted index.
  bool config_keeps_entries_ = false;
  // Set once this engine deleted every store of the index itself.
  bool deleted_here_ = false;
  ListCache cache_;
  // The payload block of the last cold fetch, reused once nothing holds it.
  SpareBlock spare_block_;
  // The per-entry arrays of the last cold fetch (shared with the rows that
  // give them back, which may outlive the engine).
  std::shared_ptr<SpareScratch> spare_scratch_ = std::make_shared<SpareScratch>();
  // Set once a scored batch fetch found records it could not score in place.
  bool batch_scoring_declined_ = false;
  // What one chunk of RetrieveInChunks may hold, and whether a request
  // whose lists may share items turned it down.
  uint64_t fetch_chunk_bytes_ = kFetchChunkBytes;
  bool chunks_declined_ = false;
  // The team a cold fetch's label and decryption regions, and the scan of
  // the lists a fetch returns, take when the machine is busy (its threads
  // start at first need).
  std::unique_ptr<SleepingTeam> busy_team_ = std::make_unique<SleepingTeam>();
  SecretKey index_key_;
  SecretKey data_subkey_;
  SecretKey content_subkey_;
  SecretKey centroid_metadata_subkey_;
  SecretKey name_key_;
  int64_t item_id_size_ = 8;
  std::string index_name_;
  std::shared_ptr<Keystore> index_store_;
  std::shared_ptr<Keystore> data_store_;
  std::unique_ptr<Keystore> config_store_;
  std::unique_ptr<Keystore> items_store_;
  ListSeedTable seeds_;
  // The labels and masks of list positions derived so far (wiped when the
  // engine goes), so that a cold fetch derives only positions it has not met.
  LabelCache label_cache_;
  std::string extra_params_;
  Logger* logger_ = nullptr;
};

}  // namespace tavrel
