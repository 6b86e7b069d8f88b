// IndexEngine: reading lists from the cache and the stores.
#include "engine/index_engine.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/codec.h"
#include "engine/crypto.h"
#include "engine/entry_order.h"
#include "engine/merge.h"

namespace tavrel {

namespace {

std::string Num(uint64_t v) { return std::to_string(v); }

}  // namespace

// ---------------------------------------------------------------------------
// Reading lists and summaries

CacheSplit IndexEngine::PrepareFetch(const std::vector<uint32_t>& list_ids) {
  for (uint32_t list : list_ids) {
    if (static_cast<int64_t>(list) >= vocab_size_) {
      LogAndThrow<std::invalid_argument>(*logger_, "List id " + Num(list) + " is not below the number of lists (" +
                                                  Num(static_cast<uint64_t>(vocab_size_)) + ")");
    }
  }
  LoadCounterMap();
  CacheSplit split = cache_.Split(list_ids, counters_);
  if (!split.cache_misses.empty()) {
    CheckCpuOnly();
    const size_t missed = split.cache_misses.size();
    if (static_cast<uint64_t>(vocab_size_) < missed) {
      LogAndThrow<std::invalid_argument>(*logger_, "Number of centroid not matching the number of seeds.",
                                    "Number of centroid not matching the number of seeds.\nCentroid Ids: " +
                                        Num(missed) + " Seeds: " + Num(static_cast<uint64_t>(vocab_size_)));
    }
    CheckTreeDepth(*logger_);
  }
  return split;
}

CandidateBatch IndexEngine::RetrieveItems(const std::vector<uint32_t>& list_ids) {
  CacheSplit split = PrepareFetch(list_ids);
  FetchedLists fetched;
  if (!split.cache_misses.empty()) fetched = FetchLists(split.cache_misses);
  return MergeLists(list_ids, split, fetched);
}

CandidateBatch IndexEngine::MergeLists(const std::vector<uint32_t>& list_ids, const CacheSplit& split,
                                       FetchedLists& fetched) {
  // Without the cache every list is fetched; unless lists share an item the
  // fetched rows are the result as they stand.
  if (!cache_.enabled() && !split.cache_misses.empty() && !fetched.shared_items) return std::move(fetched.rows);
  CandidateBatch result;
  result.token_indices.assign(list_ids.size() + 1, 0);
  const uint64_t num_results = split.hit_entry_count + fetched.rows.item_ids.size();
  try {
    MergeResults(list_ids, split.hit_and_miss, split.cache_hit, split.cache_misses, fetched.rows, num_results,
                 static_cast<uint64_t>(payload_size_), counters_, result, cache_, fetched.moved);
  } catch (const std::exception& e) {
    LogAndThrow<std::runtime_error>(*logger_, std::string("Error in MergeResults: ") + e.what());
  }
  return result;
}

IndexEngine::FetchedLists IndexEngine::FetchLists(const std::vector<uint32_t>& lists, PayloadsTo to,
                                                  const PayloadScore* score) {
  if ((to == PayloadsTo::kScores) != (score != nullptr)) {
    throw std::invalid_argument("Payload scores need a scorer, and only they do");
  }
  const size_t m = lists.size();
  const uint64_t payload_size = static_cast<uint64_t>(payload_size_);
  std::vector<uint32_t> counts(m);
  uint64_t total = 0;
  for (size_t k = 0; k < m; ++k) {
    counts[k] = counters_[lists[k]];
    total += counts[k];
  }
  FetchedLists result;
  result.moved.assign(m, 0);
  CandidateBatch& fetched = result.rows;
  fetched.token_indices.assign(m + 1, 0);
  fetched.payloads.cols = payload_size;
  if (total == 0) return result;

  // What the decryption writes, one slot per item: ids, metadata texts,
  // payloads (bytes for a candidate batch, or a block of their own) or
  // their scores, the list each record names, and whether it was read.
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  std::vector<float> scores;
  std::vector<uint8_t> payload_bytes;
  std::shared_ptr<uint8_t> block;
  uint8_t* slots = nullptr;
  std::vector<uint32_t> record_list;
  std::vector<uint8_t> readable;
  size_t n_items = 0;
  uint64_t slot_bytes = 0;
  bool slots_made = false;
  const auto make_slots = [&](size_t n) {
    if (slots_made && n == n_items) return;
    slots_made = true;
    n_items = n;
    slot_bytes = to == PayloadsTo::kScores ? 0 : n * payload_size;
    // A scored fetch starts from the slots the last one gave back, every
    // one empty, so that only the difference in size is made or freed.
    if (to == PayloadsTo::kScores && ids.empty() && texts.empty()) spare_names_->Take(ids, texts);
    ids.resize(n);
    texts.resize(n);
    if (to == PayloadsTo::kScores) {
      scores.assign(n, 0.0f);
    } else if (to == PayloadsTo::kBlock) {
      // Not zero-filled: the decryption pass writes every slot first.
      block.reset();  // a block made before is free to take again
      block = spare_block_.Take(slot_bytes);
      slots = block.get();
    } else {
      payload_bytes.assign(slot_bytes, 0);
      slots = payload_bytes.data();
    }
    record_list.assign(n, 0);
    readable.assign(n, 0);
  };

  // Each entry's data key, and with in-process stores its record's view;
  // those take a slot per entry, made beside the label derivation.
  std::vector<uint64_t> keys;
  std::vector<ByteView> entry_records;
  const SeedSelection seeds = SelectSeeds(lists);
  if (!ReadEntriesShared(seeds, counts, keys, &entry_records, [&] { make_slots(total); })) {
    std::vector<uint64_t> labels;
    std::vector<uint64_t> masks;
    DeriveListLabels(seeds.seeds, static_cast<int32_t>(tree_depth_), seeds.positions, counts, labels, masks,
                     nullptr, nullptr, RegionPlan::Alone(busy_team_.get()));
    const Matrix<uint8_t> entries = index_store_->BatchGetItems(labels);
    if (entries.cols != kLabelEntrySize) {
      LogAndThrow<std::invalid_argument>(*logger_, "Invalid encrypted item ID size",
                                    "Invalid encrypted item ID size\nExpected: " + Num(kLabelEntrySize) +
                                        "\nActual: " + Num(entries.cols));
    }
    if (entries.rows != total || entries.data.size() != total * kLabelEntrySize) {
      throw std::runtime_error("The index backing store returned " + Num(entries.rows) + " label entries for " +
                               Num(total) + " labels");
    }
    keys.resize(total);
    for (uint64_t e = 0; e < total; ++e) keys[e] = DecodeFixed64(entries.Row(e)) ^ masks[e];
  }

  // Every list keeps its items in counter order; an item entered twice in
  // one list (an id re-added to the same list) is kept at its first entry.
  // Each distinct item is read and decrypted once, except when every
  // entry's record is already viewed: then each entry's record is decrypted
  // into the entry's slot while the calling thread finds the distinct
  // items beside the other workers, and only an item met twice (rare) is
  // decrypted twice.
  const bool viewed = !entry_records.empty();
  // A scored fetch of viewed records leaves ids and texts to the few items
  // that make the result: copying them for every item cost more than
  // decrypting those few again.
  const bool names_later = score != nullptr && viewed;
  EntryOrder order;
  if (!viewed) order = OrderEntries(keys, counts, false);
  // One decryption pass decrypts each record into its worker's scratch
  // buffer and parses it straight into the item's slot: no plaintext is
  // allocated per item. Items whose record is gone (deleted by id) or
  // unreadable stay unread and are left out below.
  make_slots(viewed ? total : order.distinct.size());
  const auto parse = [&](size_t i, const uint8_t* plaintext, uint64_t size) {
    DataRecordView view;
    if (!GetDataRecord(ByteView(plaintext, size), payload_size, &view)) return;
    if (!names_later) {
      ids[i].assign(view.id);
      texts[i].assign(view.metadata);
    }
    if (score != nullptr) {
      scores[i] = (*score)(view.payload.data);
    } else if (payload_size != 0) {
      std::memcpy(slots + i * payload_size, view.payload.data, payload_size);
    }
    record_list[i] = view.list_id;
    readable[i] = 1;
  };
  uint64_t unreadable = 0;
  try {
    if (viewed) {
      DecryptEach(entry_records, data_subkey_.data(), parse, [&] { order = OrderEntries(keys, counts, true); },
                  RegionPlan::Alone(busy_team_.get()));
      for (uint32_t e : order.first_entry) unreadable += entry_records[e].size != 0 && !readable[e];
    } else {
      std::vector<uint8_t> stored(n_items, 0);
      ReadRecordRuns(order.distinct, parse, stored);
      for (size_t i = 0; i < n_items; ++i) unreadable += stored[i] && !readable[i];
    }
  } catch (...) {
    OPENSSL_cleanse(slots, slot_bytes);
    throw;
  }
  if (unreadable != 0) {
    logger_->Warning("Left out " + Num(unreadable) + " item records that could not be read");
  }
  result.shared_items = order.shared_items;
  const std::vector<uint32_t>& taken = order.taken;
  const std::vector<size_t>& list_end = order.list_end;

  uint64_t rows = 0;
  bool in_place = taken.size() == n_items;  // every item once, in the order it was read
  for (size_t j = 0; j < taken.size(); ++j) {
    rows += readable[taken[j]];
    in_place = in_place && taken[j] == j && readable[j];
  }
  size_t next = 0;
  for (size_t k = 0; k < m; ++k) {
    for (; next < list_end[k]; ++next) {
      const uint32_t i = taken[next];
      if (readable[i] && record_list[i] != lists[k]) result.moved[k] = 1;
    }
  }
  if (in_place) {
    // The usual case: the slots are the rows.
    fetched.item_ids = std::move(ids);
    fetched.metadata = std::move(texts);
    for (size_t k = 0; k < m; ++k) fetched.token_indices[k + 1] = list_end[k];
    result.scores = std::move(scores);
    if (names_later) result.records = std::move(entry_records);
    if (block) {
      result.payload_block = std::move(block);
    } else if (score == nullptr) {
      fetched.payloads.data = std::move(payload_bytes);
      fetched.payloads.rows = rows;
    }
    return result;
  }
  fetched.item_ids.reserve(rows);
  fetched.metadata.reserve(rows);
  std::vector<uint8_t> out_bytes;
  out_bytes.reserve(score == nullptr ? rows * payload_size : 0);
  if (score != nullptr) result.scores.reserve(rows);
  if (names_later) result.records.reserve(rows);
  next = 0;
  for (size_t k = 0; k < m; ++k) {
    for (; next < list_end[k]; ++next) {
      const uint32_t i = taken[next];
      if (!readable[i]) continue;
      fetched.item_ids.push_back(ids[i]);
      fetched.metadata.push_back(texts[i]);
      if (names_later) result.records.push_back(entry_records[i]);
      if (score != nullptr) {
        result.scores.push_back(scores[i]);
      } else {
        const uint8_t* from = slots + static_cast<uint64_t>(i) * payload_size;
        out_bytes.insert(out_bytes.end(), from, from + payload_size);
      }
    }
    fetched.token_indices[k + 1] = fetched.item_ids.size();
  }
  OPENSSL_cleanse(slots, slot_bytes);
  fetched.payloads.data = std::move(out_bytes);
  fetched.payloads.rows = score == nullptr ? rows : 0;
  return result;
}

}  // namespace tavrel
