// FetchedLists: what a cold fetch gives, the rows of the lists no cache
// held, read from the stores.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/byte_view.h"
#include "engine/engine_types.h"

namespace tavrel {

// One query's distance to a stored payload, as the scan would score it.
using PayloadScore = std::function<float(const uint8_t* payload)>;
// Whether a scored fetch offers the item whose record holds this metadata
// text and whose payload scored `score`; called from the decrypting
// workers in parallel. A plain function and the object it reads, so a
// record costs one direct call and nothing is allocated.
struct RecordKeep {
  bool (*keeps)(void* context, std::string_view metadata, float score);
  void* context;
  bool operator()(std::string_view metadata, float score) const { return keeps(context, metadata, score); }
};

// The rows of the fetched lists, list by list; each list holds all its
// items, so an item can stand in two lists.
struct FetchedLists {
  CandidateBatch rows;
  bool shared_items = false;   // some item stands in more than one list
  std::vector<uint8_t> moved;  // per list: 1 when an item's record names another list
  // BlockSlots only: the payloads, one row per item of `rows` (whose
  // payload matrix then stays empty), in a block that is never zero-filled.
  std::shared_ptr<const uint8_t> payload_block;
  // ScoreSlots only: each item's score, one per item of `rows`, and, when
  // the records were viewed in the store, each item's record there (the
  // rows' ids and metadata texts are then left empty).
  std::vector<float> scores;
  std::vector<ByteView> records;
  // Whether an item of these lists may also stand in another list of the
  // request (an id re-added to another list): only the merge drops it.
  bool MayShareItems() const {
    bool may_share = shared_items;
    for (uint8_t list_moved : moved) may_share = may_share || list_moved != 0;
    return may_share;
  }
};

}  // namespace tavrel
