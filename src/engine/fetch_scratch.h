// FetchScratch: the per-entry working arrays of a cold fetch, kept by the
// engine from one fetch to the next.
//
// A cold batch reads hundreds of thousands of entries; arrays of that size
// made fresh for every fetch come from fresh pages, which the kernel zeroes
// on first touch and unmaps on release, a large share of a batch's time
// outside its cryptography (bench/run.sh search, cold batches). A fetch
// takes the kept arrays (SpareScratch::Take), and the arrays go back once
// nothing reads them any more, emptied but keeping their room; arrays of
// more than the engine's bound are freed instead, so that one batch much
// larger than the usual leaves nothing large behind. They hold data keys,
// label pairs, views into the stores and ciphertexts copied out of them;
// the decryption's room holds plaintext only during a fetch (it is wiped
// before the fetch goes on).
//
// Thread safety: any thread may take or give back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/byte_view.h"
#include "engine/crypto/crypto.h"
#include "engine/entry_order.h"
#include "engine/read_entries.h"

namespace tavrel {

struct FetchScratch {
  FetchScratch() = default;
  FetchScratch(const FetchScratch&) = delete;
  FetchScratch& operator=(const FetchScratch&) = delete;
  ~FetchScratch();  // wipes the label pairs

  std::vector<uint64_t> keys;      // each entry's data key
  std::vector<ByteView> records;   // each entry's record, where the store shows it
  LabelRoom label_room;            // each entry's label and mask while they are read
  EntryOrder order;
  EntryOrderScratch order_scratch;
  std::vector<uint32_t> record_list;  // per slot: the list its record names
  std::vector<uint8_t> readable;      // per slot: 1 once its record was read
  PlaintextRunRoom plaintexts;        // where viewed records are decrypted
  HeldRecordRuns held_records;        // ciphertexts copied out of a store, which `records` views

  // The room the arrays hold, in bytes.
  uint64_t Bytes() const;
  // Empties every array, keeping its room.
  void Clear() noexcept;
};

class SpareScratch : public std::enable_shared_from_this<SpareScratch> {
 public:
  SpareScratch() = default;
  SpareScratch(const SpareScratch&) = delete;
  SpareScratch& operator=(const SpareScratch&) = delete;

  // Arrays for one fetch: the kept ones when they are free, else new ones.
  // Whoever holds the last copy of the pointer gives them back; they are
  // kept when they hold at most `most_bytes` and no others are kept.
  // Throws std::bad_alloc.
  std::shared_ptr<FetchScratch> Take(uint64_t most_bytes);

 private:
  void GiveBack(FetchScratch* scratch, uint64_t most_bytes) noexcept;

  std::mutex mutex_;
  std::unique_ptr<FetchScratch> kept_;
};

}  // namespace tavrel
