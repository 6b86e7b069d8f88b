#include "engine/list_seeds.h"

#include <openssl/crypto.h>

#include <stdexcept>
#include <string>

namespace tavrel {

SeedSelection::~SeedSelection() {
  if (!seeds.empty()) OPENSSL_cleanse(seeds.data(), seeds.size() * sizeof(ListSeed));
}

ListSeedTable::~ListSeedTable() {
  for (auto& [list, seed] : seeds_) OPENSSL_cleanse(seed.data(), seed.size());
}

SeedSelection ListSeedTable::Select(const std::vector<uint32_t>& list_ids, uint64_t list_count,
                                    const uint8_t* index_key, const uint8_t* name_key) {
  for (uint32_t id : list_ids) {
    if (id >= list_count) {
      throw std::out_of_range("List id " + std::to_string(id) + " has no seed among " +
                              std::to_string(list_count) + " lists");
    }
  }
  SeedSelection selection;
  selection.positions.reserve(list_ids.size());
  // Distinct lists in order of first appearance; calls name few of them.
  std::unordered_map<uint32_t, uint32_t> place;
  std::vector<uint32_t> distinct;
  for (uint32_t id : list_ids) {
    const auto [at, added] = place.try_emplace(id, static_cast<uint32_t>(distinct.size()));
    if (added) distinct.push_back(id);
    selection.positions.push_back(at->second);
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
