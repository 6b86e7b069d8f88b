// The seeds of an index's lists, each derived when its list is first used,
// so that an index's memory grows with the lists it holds items in, not
// with its list count. The seeds are key material: the table wipes them
// when it goes, and so does every selection it hands out.
//
// Thread safety: none; the engine's caller holds it. Selections are plain
// values the OpenMP bodies read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/labels.h"

namespace tavrel {

// The seeds one call needs: `seeds` holds each distinct list once, in order
// of first appearance, and `positions[i]` is the place in `seeds` of the
// i-th list id asked for, so the label bodies can take `positions` where
// they take list ids.
struct SeedSelection {
  SeedSelection() = default;
  ~SeedSelection();
  SeedSelection(SeedSelection&&) = default;
  SeedSelection& operator=(SeedSelection&&) = default;

  std::vector<ListSeed> seeds;
  std::vector<uint32_t> positions;
};

class ListSeedTable {
 public:
  ListSeedTable() = default;
  ~ListSeedTable();
  ListSeedTable(const ListSeedTable&) = delete;
  ListSeedTable& operator=(const ListSeedTable&) = delete;

  // The seeds of `list_ids` (repeats allowed), deriving on the calling
  // thread (2 HMACs each) those not derived before. Throws
  // std::out_of_range, before deriving anything, for a list id not below
  // `list_count`; and ComputeHmac's error.
  SeedSelection Select(const std::vector<uint32_t>& list_ids, uint64_t list_count, const uint8_t* index_key,
                       const uint8_t* name_key);

  // Number of lists whose seed is derived.
  size_t derived() const { return seeds_.size(); }

 private:
  std::unordered_map<uint32_t, ListSeed> seeds_;
};

}  // namespace tavrel
