// LateNames: the ids and metadata texts of the few items of a scored fetch
// that make its results, filled in once the scan has chosen them.
//
// A scored fetch of records viewed in the store keeps no name per item:
// only the items the results are chosen from are decrypted again and named
// here, by their number among the fetch's candidates. Named texts are wiped
// when the object goes.
//
// Thread safety: Add from one thread at a time; between two Adds any
// number of threads may read, and Fill distinct items from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel {

class LateNames {
 public:
  LateNames() = default;
  LateNames(const LateNames&) = delete;
  LateNames& operator=(const LateNames&) = delete;
  ~LateNames();

  // Makes room for the `wanted` items (in any order, repeats allowed) and
  // returns the ones not named before, ascending, each once: those the
  // caller fills in.
  std::vector<uint64_t> Add(const std::vector<uint64_t>& wanted);
  // The slots of an item Add made room for; null for any other.
  std::string* IdSlot(uint64_t item);
  std::string* TextSlot(uint64_t item);

  // The item's id and metadata text; "" for an item not named.
  const std::string& Id(uint64_t item) const;
  const std::string& Metadata(uint64_t item) const;

 private:
  // Appends the item at `at` with its names to the arrays given.
  void Carry(uint64_t at, std::vector<uint64_t>& items, std::vector<std::string>& ids,
             std::vector<std::string>& texts);
  // The position of `item` in items_, or items_.size() when absent.
  uint64_t Find(uint64_t item) const;

  std::vector<uint64_t> items_;  // ascending
  std::vector<std::string> ids_;
  std::vector<std::string> texts_;
};

}  // namespace tavrel
