// What training's move carries over from the assignment: where each item
// goes, and the records read before k-means, so that a store outside this
// process is read once for k-means, the assignment and the move.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/codec.h"

namespace tavrel {

// Ids, metadata texts and payload rows of the first count() items of the
// training's keys (whole chunks, in key order), up to a byte budget: items
// past it are read again by the move. Texts count once their chunks are
// read, so chunks started together may pass the budget by their texts.
class HeldRecords {
 public:
  // Holds nothing.
  HeldRecords() = default;
  // Holds up to `budget` bytes of payload rows of `row_bytes`, ids and
  // texts, with room made at once for up to `items` of them.
  HeldRecords(uint64_t row_bytes, uint64_t budget, uint64_t items);

  // The budget of a store outside this process: a share of the machine's
  // memory, at most 1 GiB.
  static uint64_t BudgetForThisMachine();

  // Starts holding the next chunk of `count` items, or refuses (and holds
  // nothing more from then on) when it would pass the budget. The texts of
  // items put since the last CountTexts do not count yet: several chunks
  // may be started before their records are read.
  bool StartChunk(uint64_t count);
  // The item at `position` of the training's keys, in a chunk started
  // before; each item from one thread, items from several at once.
  void Put(uint64_t position, const DataRecordView& record);
  // The texts of every item put so far count against the budget from now on.
  void CountTexts();

  bool Has(uint64_t position) const { return position < ids_.size(); }
  const std::string& id(uint64_t position) const { return ids_[position]; }
  const std::string& metadata(uint64_t position) const { return metadata_[position]; }
  const uint8_t* payload(uint64_t position) const { return payloads_.data() + position * row_bytes_; }

 private:
  uint64_t row_bytes_ = 0;
  uint64_t budget_ = 0;
  uint64_t used_ = 0;
  uint64_t counted_ = 0;  // items whose texts count in used_
  bool closed_ = true;
  std::vector<std::string> ids_;
  std::vector<std::string> metadata_;
  std::vector<uint8_t> payloads_;
};

// The move of every item into its list: `order` names the items, by
// position in the training's keys, grouped by list; `lists[j]` is the list
// of item order[j].
struct TrainingMove {
  std::vector<uint64_t> order;
  std::vector<uint32_t> lists;
  HeldRecords held;
};

}  // namespace tavrel
