// LateRows: the rows of a cold fetch whose records were viewed in the store
// and whose items are named later (engine/late_names.h): each list's
// extent, each item's record view, the payloads when kept, and the fetch's
// scratch, whose record array goes back to it (and it to the engine) once
// no list views the rows.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/byte_view.h"
#include "engine/candidate_lists.h"
#include "engine/engine_types.h"
#include "engine/fetch_scratch.h"
#include "engine/late_names.h"

namespace tavrel {

struct LateRows {
  LateRows(CandidateBatch&& rows, std::vector<ByteView>&& views, std::shared_ptr<FetchScratch> fetch_scratch)
      : batch(std::move(rows)), records(std::move(views)), scratch(std::move(fetch_scratch)) {}
  LateRows(const LateRows&) = delete;
  LateRows& operator=(const LateRows&) = delete;
  ~LateRows() {
    records.clear();
    if (scratch && scratch->records.capacity() == 0) scratch->records.swap(records);
  }

  CandidateBatch batch;           // token_indices only
  std::vector<ByteView> records;  // per item
  std::shared_ptr<FetchScratch> scratch;
  std::shared_ptr<const uint8_t> payloads;  // a kept payload block, if any
};

// List j of the rows: its extent only (no ids, no vectors).
ListRows UnnamedListRows(const CandidateBatch& rows, size_t j);

// Names an item of `rows` from its record, decrypted again under the
// 32-byte `key` (copied): for LateNames, which calls it under its lock.
LateNames::Namer RecordNamer(std::shared_ptr<const LateRows> rows, const uint8_t* key, uint64_t payload_size);

}  // namespace tavrel
