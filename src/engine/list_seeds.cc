#include "engine/list_seeds.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/fresh_pages.h"

namespace tavrel {

SeedSelection::~SeedSelection() {
  if (!seeds.empty()) OPENSSL_cleanse(seeds.data(), seeds.size() * sizeof(ListSeed));
}

ListSeedTable::~ListSeedTable() {
  for (auto& [list, seed] : seeds_) OPENSSL_cleanse(seed.data(), seed.size());
}

namespace {

// Lists a call may look up by id whatever its length.
constexpr uint64_t kDenseLists = 4096;

}  // namespace

SeedSelection ListSeedTable::Select(const std::vector<uint32_t>& list_ids, uint64_t list_count,
                                    const uint8_t* index_key, const uint8_t* name_key) {
  for (uint32_t id : list_ids) {
    if (id >= list_count) {
      throw std::out_of_range("List id " + std::to_string(id) + " has no seed among " +
                              std::to_string(list_count) + " lists");
    }
  }
  SeedSelection selection;
  ResizeFresh(selection.positions, list_ids.size());
  // Distinct lists in order of first appearance; calls name few of them.
  // A call naming many items among few lists looks their places up by list
  // id (bench/run.sh train, the trained upsert).
  std::vector<uint32_t> distinct;
  constexpr uint32_t kNone = UINT32_MAX;
  const bool by_id = list_count <= std::max<uint64_t>(kDenseLists, list_ids.size());
  std::vector<uint32_t> place_by_id(by_id ? list_count : 0, kNone);
  std::unordered_map<uint32_t, uint32_t> place_by_map;
  for (size_t k = 0; k < list_ids.size(); ++k) {
    const uint32_t id = list_ids[k];
    uint32_t& place = by_id ? place_by_id[id] : place_by_map.try_emplace(id, kNone).first->second;
    if (place == kNone) {
      place = static_cast<uint32_t>(distinct.size());
      distinct.push_back(id);
    }
    selection.positions[k] = place;
  }
  // Sized once, so no reallocation leaves seed copies behind unwiped.
  selection.seeds.resize(distinct.size());
  for (size_t k = 0; k < distinct.size(); ++k) {
    auto [found, added] = seeds_.try_emplace(distinct[k]);
    if (added) {
      try {
        DeriveListSeed(distinct[k], index_key, name_key, &found->second);
      } catch (...) {
        seeds_.erase(found);
        throw;
      }
    }
    selection.seeds[k] = found->second;
  }
  return selection;
}

}  // namespace tavrel
