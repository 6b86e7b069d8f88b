// SpareNames: the id and metadata slots of a scored cold fetch, kept for the
// next one.
//
// A scored fetch of records viewed in place gives every item an id and a
// metadata slot but fills in only the few items that make the result. Making
// and freeing tens of thousands of empty strings per query is a large share
// of a cold query's time outside its cryptography (bench/run.sh
// single-query), so the slots go back here once the query is done and the next fetch resizes
// them. Slots kept here are all empty: the named ones are wiped and freed on
// the way back. At most kMostKeptNames slots per vector are kept.
//
// Thread safety: any thread may take or give back.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tavrel {

class SpareNames {
 public:
  static constexpr uint64_t kMostKeptNames = uint64_t{1} << 19;

  SpareNames() = default;
  SpareNames(const SpareNames&) = delete;
  SpareNames& operator=(const SpareNames&) = delete;

  // Swaps the kept slots (every one empty) into `ids` and `texts`, which must
  // be empty; leaves them empty when none are kept.
  void Take(std::vector<std::string>& ids, std::vector<std::string>& texts);

  // Wipes and frees the slots at `named` (the only ones that may hold
  // anything), then keeps `ids` and `texts` when nothing is kept and they
  // are small enough; otherwise they are freed with their owner.
  void GiveBack(std::vector<std::string>& ids, std::vector<std::string>& texts,
                const std::vector<uint64_t>& named) noexcept;

 private:
  std::mutex mutex_;
  std::vector<std::string> ids_;
  std::vector<std::string> texts_;
};

}  // namespace tavrel
