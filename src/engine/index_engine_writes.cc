// IndexEngine: adding items and storing moved ones.
#include "engine/index_engine.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/fresh_pages.h"
#include "base/team_size.h"
#include "engine/codec.h"
#include "engine/crypto/crypto.h"
#include "engine/entry_order.h"
#include "engine/merge.h"
#include "engine/number_text.h"
#include "engine/payload_rows.h"
#include "engine/record_push_order.h"
#include "engine/shared_views.h"
#include "engine/work_costs.h"
#include "engine/write_failure.h"

namespace tavrel {

namespace {

// The team of a pass over a batch's items between the regions of an add,
// whose team is still awake.
int ItemPassTeam(size_t n) { return TeamForWork(kItemCheckNs * static_cast<double>(n), kSpreadWorkNs); }

// Whether item k's record, with payload rows of `width` bytes, can be stored.
bool RecordFits(const ItemBatch& batch, uint64_t k, uint64_t width) {
  const uint64_t metadata_size = batch.metadata.empty() ? 0 : batch.metadata[k].size();
  return DataRecordFits(batch.item_ids[k].size(), width, metadata_size);
}

bool ContentsFit(const ItemBatch& batch, uint64_t k) {
  return batch.contents.empty() || batch.contents[k].size() <= kMaxCipherInput;
}

}  // namespace

// ---------------------------------------------------------------------------
// Adding items

void IndexEngine::AddItems(const ItemBatch& batch) {
  const size_t n = batch.item_ids.size();
  logger_->Info("Adding " + Num(n) + " Items");
  CheckCpuOnly();
  StoreWithCounters(batch, [&](const std::vector<uint32_t>& counter_values, const SeedSelection& seeds,
                               WriteProgress& progress) {
    const std::vector<uint64_t> data_keys = DeriveItemKeys(batch.item_ids, data_subkey_.data());
    const std::vector<size_t> replaced = FindEarlierVersions(batch, data_keys);
    // Content keys serve only contents to store and earlier contents to remove.
    std::vector<uint64_t> content_keys;
    if (!batch.contents.empty() || !replaced.empty()) {
      content_keys = DeriveItemKeys(batch.item_ids, content_subkey_.data());
    }
    std::vector<uint64_t> labels;
    std::vector<uint64_t> masked_keys;
    DeriveLabels(seeds, counter_values, data_keys, labels, masked_keys);
    ReserveForNewItems(batch, replaced);
    // New versions are written under the same keys and replace the earlier
    // ones, so a failure part-way leaves each item's earlier or new version,
    // never neither. Only earlier contents that nothing replaces are removed,
    // once the new records are stored.
    progress.began = true;
    if (!batch.contents.empty()) {
      items_store_->BatchPushVariable(content_keys, BatchEncrypt(batch.contents, content_subkey_.data()));
    }
    StoreItemBatches(data_keys, batch, labels, masked_keys, progress);
    if (batch.contents.empty() && !replaced.empty()) {
      std::vector<uint64_t> stale_contents;
      stale_contents.reserve(replaced.size());
      for (size_t k : replaced) stale_contents.push_back(content_keys[k]);
      items_store_->BatchDeleteItems(stale_contents);
    }
  });
}

void IndexEngine::ReserveForNewItems(const ItemBatch& batch, const std::vector<size_t>& replaced) {
  const uint64_t width = BatchPayloads(batch).width;
  const size_t n = batch.item_ids.size();
  // A replaced record of the same size is written over in place and takes
  // no new room.
  const auto record_size = [&](size_t k) {
    return DataRecordSize(batch.item_ids[k].size(), width, batch.metadata.empty() ? 0 : batch.metadata[k].size());
  };
  uint64_t bytes = 0;
  const int team = ItemPassTeam(n);
#pragma omp parallel for num_threads(team) if (team > 1) schedule(static) reduction(+ : bytes)
  for (int64_t k = 0; k < static_cast<int64_t>(n); ++k) bytes += record_size(static_cast<size_t>(k));
  for (size_t k : replaced) bytes -= record_size(k);
  index_store_->SpeedHooks().ReserveMore(n, 0);
  data_store_->SpeedHooks().ReserveMore(n - replaced.size(), bytes);
}

void IndexEngine::StoreMoved(const ItemBatch& batch, const std::vector<uint64_t>& data_keys) {
  const size_t n = batch.item_ids.size();
  logger_->Info("Adding " + Num(n) + " Items");
  CheckCpuOnly();
  if (data_keys.size() != n || !batch.contents.empty()) {
    LogAndThrow<std::invalid_argument>(*logger_, "Moved items need one data key each and no contents.");
  }
  StoreWithCounters(batch, [&](const std::vector<uint32_t>& counter_values, const SeedSelection& seeds,
                               WriteProgress& progress) {
    std::vector<uint64_t> labels;
    std::vector<uint64_t> masked_keys;
    DeriveLabels(seeds, counter_values, data_keys, labels, masked_keys);
    StoreItemBatches(data_keys, batch, labels, masked_keys, progress, /*records_stored=*/true);
  });
}

void IndexEngine::StoreWithCounters(const ItemBatch& batch, const StoreStep& store) {
  LoadCounterMap();
  CheckBatch(batch);
  const SeedSelection seeds = SelectSeeds(batch.input_tokens);

  const size_t n = batch.item_ids.size();
  std::vector<uint32_t> counter_values;
  ResizeFresh(counter_values, n);
  for (size_t k = 0; k < n; ++k) counter_values[k] = counters_[batch.input_tokens[k]]++;
  // The advanced counters are stored before any entry that takes one of
  // their values: an entry beyond the stored counters would be readable
  // through its record yet never fetched, and its counter value handed out
  // again. A failure here has stored nothing of the batch.
  SaveCounterMap();
  WriteProgress progress;
  try {
    store(counter_values, seeds, progress);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    if (!progress.began) throw;
    throw PartlyStored(e.what(), progress.stored, n);
  }
  KeepCacheInStep(batch, counter_values);
}

void IndexEngine::DeriveLabels(const SeedSelection& seeds, const std::vector<uint32_t>& counter_values,
                               const std::vector<uint64_t>& data_keys, std::vector<uint64_t>& labels,
                               std::vector<uint64_t>& masked_keys) const {
  DeriveItemLabels(seeds.seeds, static_cast<int32_t>(tree_depth_), seeds.positions, counter_values, data_keys,
                   labels, masked_keys);
}

void IndexEngine::CheckBatch(const ItemBatch& batch) const {
  Logger& log = *logger_;
  CheckBatchCounts(batch, log);
  const uint64_t width = CheckBatchPayloads(batch, log);
  if (ItemsNeedCloserLook(batch, width)) CheckEachItem(batch, width, log);
}

void IndexEngine::CheckBatchCounts(const ItemBatch& batch, Logger& log) const {
  const uint64_t n = batch.item_ids.size();
  if (batch.input_tokens.size() != n) {
    LogAndThrow<std::invalid_argument>(log, "The number of centroid Ids does not match the number item Ids.",
                                  "The number of centroid Ids does not match the number item Ids.\nCentroid Ids: " +
                                      Num(batch.input_tokens.size()) + "\nItem Ids: " + Num(n));
  }
  CheckTreeDepth(log);
  if (!batch.contents.empty() && batch.contents.size() != n) {
    LogAndThrow<std::invalid_argument>(log, "The number of contents does not match the number of item IDs.");
  }
  if (!batch.metadata.empty() && batch.metadata.size() != n) {
    LogAndThrow<std::invalid_argument>(log, "The number of metadata texts does not match the number of item IDs.");
  }
}

uint64_t IndexEngine::CheckBatchPayloads(const ItemBatch& batch, Logger& log) const {
  const uint64_t n = batch.item_ids.size();
  PayloadBytes payloads;
  try {
    payloads = BatchPayloads(batch);
  } catch (const std::invalid_argument& e) {
    LogAndThrow<std::invalid_argument>(log, e.what());
  }
  const uint64_t payload_size = static_cast<uint64_t>(payload_size_);
  if (payload_size != 0 && payloads.rows != n) {
    LogAndThrow<std::invalid_argument>(log, "Mismatch between size of payload tokens and item IDs",
                                  "Mismatch between size of payload tokens (" + Num(payloads.rows) +
                                      ") and item IDs (" + Num(n) + ")");
  }
  const bool no_payload = payloads.width == 0;
  if (no_payload) log.Warning("No token payload provided, using empty payload");
  const uint64_t source_rows = no_payload ? n : payloads.rows;
  const uint64_t width = payloads.width;
  // Rows and width are checked per storage batch, so an empty batch has none to check.
  if (n != 0 && source_rows < n) {  // the first storage batch that would run out of rows
    const uint64_t start = source_rows / kStorageBatchSize * kStorageBatchSize;
    const uint64_t count = std::min<uint64_t>(start + kStorageBatchSize, n) - start;
    LogAndThrow<std::invalid_argument>(
        log, "Mismatched sizes for inputs or invalid row range",
        "Mismatched sizes for inputs or invalid row range.\nnum_rows: " + Num(count) + "\nitem_ids.size(): " +
            Num(count) + "\nmetadata.size(): " + Num(count) + "\ninput_tokens.size(): " + Num(count) +
            "\nstart_row: " + Num(start) + "\npayloads.rows(): " + Num(payloads.rows));
  }
  if (n != 0 && width != payload_size) {
    LogAndThrow<std::invalid_argument>(log, "Payload column size does not match expected payload size",
                                  "Payload column size does not match expected payload size.\nPayload columns: " +
                                      Num(width) + "\nExpected payload size: " + Num(payload_size));
  }
  return width;
}

bool IndexEngine::ItemsNeedCloserLook(const ItemBatch& batch, uint64_t width) const {
  // Each item's own checks on a team: a batch that passes them and leaves
  // every list far from its limit needs nothing more; otherwise
  // CheckEachItem finds the first failure in item order, as it reports it.
  const uint64_t n = batch.item_ids.size();
  const auto fails = [&](uint64_t k) {
    return batch.input_tokens[k] >= counters_.size() || !RecordFits(batch, k, width) || !ContentsFit(batch, k);
  };
  bool look_closer = false;
  const int team = ItemPassTeam(n);
#pragma omp parallel for num_threads(team) if (team > 1) schedule(static) reduction(|| : look_closer)
  for (int64_t k = 0; k < static_cast<int64_t>(n); ++k) {
    const uint64_t item = static_cast<uint64_t>(k);
    look_closer = look_closer || fails(item) || counters_[batch.input_tokens[item]] + n > kMaxCounter;
  }
  return look_closer;
}

void IndexEngine::CheckEachItem(const ItemBatch& batch, uint64_t width, Logger& log) const {
  const uint64_t n = batch.item_ids.size();
  // Only a list within n entries of the limit can overflow; those are
  // counted exactly (nothing here is sized by the list count).
  std::unordered_map<uint32_t, uint64_t> near_full;
  for (uint64_t k = 0; k < n; ++k) {
    const uint32_t list = batch.input_tokens[k];
    if (list >= counters_.size()) {
      LogAndThrow<std::invalid_argument>(log, "List id " + Num(list) + " of item " + Num(k) +
                                             " is not below the number of lists (" + Num(counters_.size()) + ")");
    }
    if (counters_[list] + n > kMaxCounter) ++near_full[list];
    if (!RecordFits(batch, k, width)) {
      LogAndThrow<std::length_error>(log, "Item " + Num(k) +
                                         " is too large to store: an id or a metadata text takes at most "
                                         "4294967295 bytes and a whole record at most 2147483647 bytes");
    }
    if (!ContentsFit(batch, k)) {
      LogAndThrow<std::length_error>(log, "The contents of item " + Num(k) + " exceed 2147483647 bytes");
    }
  }
  if (near_full.empty()) return;
  for (uint32_t list : batch.input_tokens) {
    const auto found = near_full.find(list);
    if (found != near_full.end() && counters_[list] + found->second > kMaxCounter) {
      LogAndThrow<std::length_error>(log, "List " + Num(list) + " cannot take " + Num(found->second) +
                                         " more items: a list holds at most 4294967295 entries");
    }
  }
}

std::vector<size_t> IndexEngine::FindEarlierVersions(const ItemBatch& batch, const std::vector<uint64_t>& data_keys) {
  std::vector<size_t> replaced;
  if (data_keys.empty()) return replaced;
  // Only whether a record exists matters: the values are only looked at,
  // by the team when the store lets threads share its lookups.
  std::vector<uint8_t> buffer;
  std::vector<ByteView> existing;
  const std::unique_ptr<const backing_store::SharedReader> reader = data_store_->SpeedHooks().ReaderForThreads();
  if (reader != nullptr) {
    ResizeFresh(existing, data_keys.size());
    ViewShared(*reader, data_keys.data(), data_keys.size(), existing.data());
  } else {
    data_store_->SpeedHooks().BatchViewVariable(data_keys, buffer, existing);
  }
  if (existing.size() != data_keys.size()) {
    throw std::runtime_error("The data backing store returned " + Num(existing.size()) + " values for " +
                             Num(data_keys.size()) + " keys");
  }
  // Most batches replace nothing: counted on the team first.
  const size_t n = data_keys.size();
  size_t found = 0;
  const int team = ItemPassTeam(n);
#pragma omp parallel for num_threads(team) if (team > 1) schedule(static) reduction(+ : found)
  for (int64_t k = 0; k < static_cast<int64_t>(n); ++k) found += existing[static_cast<size_t>(k)].size != 0 ? 1 : 0;
  replaced.reserve(found);
  for (size_t k = 0; k < n && replaced.size() < found; ++k) {
    if (existing[k].size != 0) replaced.push_back(k);
  }
  if (cache_.enabled() && !replaced.empty()) {
    // No cached list may serve an earlier version once it is replaced.
    std::unordered_set<std::string_view> ids;
    for (size_t k : replaced) ids.insert(batch.item_ids[k]);
    cache_.EvictListsHolding(ids);
  }
  return replaced;
}

class IndexEngine::StorageBatches {
 public:
  StorageBatches(IndexEngine& engine, const std::vector<uint64_t>& data_keys, const ItemBatch& batch,
                 const std::vector<uint64_t>& labels, const std::vector<uint64_t>& masked_keys,
                 WriteProgress& progress, bool records_stored);

  // Encrypts the records of the storage batch at `start` into `into`,
  // running `beside` and `beside_too` meanwhile (EncryptEachInto).
  void Encrypt(size_t start, std::vector<std::vector<uint8_t>>& into, const std::function<void()>& beside,
               const std::function<void()>& beside_too);
  // Pushes the label entries of the storage batch at `start`.
  void PushEntries(size_t start);
  // Pushes the records `blobs` of the storage batch at `start` (moved items:
  // with their entries), then counts the batch as stored.
  void PushRecords(size_t start, std::vector<std::vector<uint8_t>>& blobs);

 private:
  size_t End(size_t start) const { return std::min(start + kStorageBatchSize, n_); }
  // The storage batch [start, end)'s labels and entries into the buffers.
  void FillEntries(size_t start, size_t end);
  // The order records go to a DATA store that keeps them in this process:
  // each storage batch's list by list (engine/record_push_order.h).
  void OrderRecordsByList();
  // The item whose record is the storage batch's p-th (p counted from the
  // start of the whole call).
  size_t Item(size_t p) const {
    return order_.empty() ? p : p / kStorageBatchSize * kStorageBatchSize + order_[p];
  }

  IndexEngine& engine_;
  const std::vector<uint64_t>& data_keys_;
  const ItemBatch& batch_;
  const std::vector<uint64_t>& labels_;
  const std::vector<uint64_t>& masked_keys_;
  WriteProgress& progress_;
  const bool records_stored_;
  const size_t n_;
  const PayloadBytes payloads_;
  // Buffers sized for one storage batch, reused by every batch. The entries
  // and the record keys each have their own, as they are pushed at the same
  // time.
  std::vector<uint64_t> label_slice_;
  std::vector<uint64_t> key_slice_;
  std::vector<std::vector<uint8_t>> entries_;
  // Per record place in push order: its item's offset in its storage
  // batch (OrderRunsByList); empty: the items' own order.
  std::vector<uint32_t> order_;
  // A storage batch's record buffers in push order.
  std::vector<std::vector<uint8_t>> pushed_;
};

IndexEngine::StorageBatches::StorageBatches(IndexEngine& engine, const std::vector<uint64_t>& data_keys,
                                            const ItemBatch& batch, const std::vector<uint64_t>& labels,
                                            const std::vector<uint64_t>& masked_keys, WriteProgress& progress,
                                            bool records_stored)
    : engine_(engine),
      data_keys_(data_keys),
      batch_(batch),
      labels_(labels),
      masked_keys_(masked_keys),
      progress_(progress),
      records_stored_(records_stored),
      n_(data_keys.size()),
      payloads_(BatchPayloads(batch)) {
  const size_t capacity = std::min(n_, kStorageBatchSize);
  label_slice_.reserve(capacity);
  key_slice_.reserve(capacity);
  entries_.assign(capacity, std::vector<uint8_t>(kLabelEntrySize));
  if (!records_stored && engine.data_store_->SpeedHooks().Capabilities().views_in_place) OrderRecordsByList();
}

void IndexEngine::StorageBatches::OrderRecordsByList() {
  OrderRunsByList(batch_.input_tokens, data_keys_, engine_.counters_.size(), kStorageBatchSize, order_);
}

void IndexEngine::StorageBatches::Encrypt(size_t start, std::vector<std::vector<uint8_t>>& into,
                                          const std::function<void()>& beside,
                                          const std::function<void()>& beside_too) {
  const size_t end = End(start);
  const uint64_t width = payloads_.width;
  const bool has_metadata = !batch_.metadata.empty();
  uint64_t bytes = 0;
  for (size_t k = start; k < end; ++k) {
    bytes += DataRecordSize(batch_.item_ids[k].size(), width, has_metadata ? batch_.metadata[k].size() : 0);
  }
  // Each record is built by the worker that encrypts it, in its own buffer.
  const auto make = [&](uint64_t j, std::vector<uint8_t>& record) {
    const size_t k = start + j;
    const std::string_view metadata = has_metadata ? std::string_view(batch_.metadata[k]) : std::string_view();
    const uint64_t size = DataRecordSize(batch_.item_ids[k].size(), width, metadata.size());
    if (record.capacity() < size) {  // a grown buffer leaves no record behind
      OPENSSL_cleanse(record.data(), record.capacity());
      std::vector<uint8_t>().swap(record);
      record.reserve(size);
    }
    PutDataRecord(&record, batch_.item_ids[k], batch_.input_tokens[k],
                  width == 0 ? ByteView() : ByteView(payloads_.Row(k), width), metadata);
  };
  EncryptEachInto(into, end - start, bytes, engine_.data_subkey_.data(), make,
                  WorkPlan(RegionPlan::InAPass(), beside, beside_too));
}

void IndexEngine::StorageBatches::FillEntries(size_t start, size_t end) {
  label_slice_.assign(labels_.begin() + start, labels_.begin() + end);
  entries_.resize(end - start, std::vector<uint8_t>(kLabelEntrySize));
  for (size_t k = start; k < end; ++k) EncodeFixed64(entries_[k - start].data(), masked_keys_[k]);
}

void IndexEngine::StorageBatches::PushEntries(size_t start) {
  if (start == 0) progress_.began = true;
  FillEntries(start, End(start));
  engine_.index_store_->BatchPushVariable(label_slice_, entries_);
}

void IndexEngine::StorageBatches::PushRecords(size_t start, std::vector<std::vector<uint8_t>>& blobs) {
  const size_t end = End(start);
  key_slice_.resize(end - start);
  for (size_t p = start; p < end; ++p) key_slice_[p - start] = data_keys_[Item(p)];
  if (!order_.empty()) {  // the records too, their buffers swapped into push order
    pushed_.resize(end - start);
    for (size_t p = start; p < end; ++p) pushed_[p - start].swap(blobs[Item(p) - start]);
    blobs.swap(pushed_);
  }
  if (records_stored_) {
    progress_.began = true;
    FillEntries(start, end);
    engine_.PushMovedBatch(label_slice_, entries_, key_slice_, blobs);
  } else {
    engine_.data_store_->BatchPushVariable(key_slice_, blobs);
  }
  progress_.stored = end;
}

void IndexEngine::StoreItemBatches(const std::vector<uint64_t>& data_keys, const ItemBatch& batch,
                                   const std::vector<uint64_t>& labels, const std::vector<uint64_t>& masked_keys,
                                   WriteProgress& progress, bool records_stored) {
  const size_t n = data_keys.size();
  if (n == 0) return;
  StorageBatches batches(*this, data_keys, batch, labels, masked_keys, progress, records_stored);
  // A storage batch's entries go to the INDEX store before its records go to
  // the DATA store, so a new version's entry is there once its record is.
  // In-process stores that share nothing take a batch's records on one
  // thread while the next batch's entries go in on another, when idle CPUs
  // leave room for it (EncryptEachInto); other stores take both on the
  // calling thread, one after the other.
  const bool apart =
      !records_stored && index_store_->SpeedHooks().Capabilities().writes_apart_in_process && data_store_->SpeedHooks().Capabilities().writes_apart_in_process;

  // Batches go to the stores in order; while one is being stored (on the
  // threads beside the encryption, the only ones that touch the stores), the
  // rest of the team encrypts the next one's records, and the threads beside
  // join it once their batch is stored. Moved items take their entries and
  // records together. The two sets of blobs take turns, so their room is
  // allocated once.
  std::vector<std::vector<uint8_t>> blobs;
  std::vector<std::vector<uint8_t>> next_blobs;
  const std::function<void()> no_work;
  const std::function<void()> first_entries = [&] { batches.PushEntries(0); };
  batches.Encrypt(0, blobs, records_stored ? no_work : first_entries, no_work);
  for (size_t start = 0; start < n; start += kStorageBatchSize) {
    const size_t next = start + kStorageBatchSize;
    if (next >= n) {
      batches.PushRecords(start, blobs);
      break;
    }
    const std::function<void()> records = [&] { batches.PushRecords(start, blobs); };
    const std::function<void()> next_entries = [&] { batches.PushEntries(next); };
    const std::function<void()> in_turn = [&] {
      batches.PushRecords(start, blobs);
      if (!records_stored) batches.PushEntries(next);
    };
    if (apart) {
      batches.Encrypt(next, next_blobs, records, next_entries);
    } else {
      batches.Encrypt(next, next_blobs, in_turn, no_work);
    }
    blobs.swap(next_blobs);
  }
}

void IndexEngine::KeepCacheInStep(const ItemBatch& batch, const std::vector<uint32_t>& counter_values) {
  if (!cache_.enabled()) return;
  const PayloadBytes payloads = BatchPayloads(batch);
  const uint64_t width = payloads.width;
  for (size_t k = 0; k < counter_values.size(); ++k) {
    CacheEntry entry;
    entry.item_id = batch.item_ids[k];
    if (width != 0) entry.payload.assign(payloads.Row(k), payloads.Row(k) + width);
    if (!batch.metadata.empty()) entry.metadata = batch.metadata[k];
    cache_.RecordAddedItem(batch.input_tokens[k], counter_values[k], std::move(entry));
  }
}

}  // namespace tavrel
