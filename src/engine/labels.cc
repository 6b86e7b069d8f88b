// List seeds, the per-entry label chain, and the two parallel bodies.
#include "engine/labels.h"

#include <omp.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

#include "engine/crypto.h"
#include "engine/label_walker.h"
#include "engine/thread_share.h"

namespace tavrel {
namespace {

constexpr uint64_t kMaxLists = uint64_t{1} << 32;  // list ids are 4 bytes

void CheckListIds(const std::vector<uint32_t>& ids, size_t seed_count) {
  for (uint32_t id : ids) {
    if (id >= seed_count) {
      throw std::out_of_range("List id " + std::to_string(id) + " has no seed among " +
                              std::to_string(seed_count) + " lists");
    }
  }
}

}  // namespace

std::vector<ListSeed> DeriveListSeeds(uint64_t count, const uint8_t* index_key, const uint8_t* name_key) {
  if (count > kMaxLists) {
    throw std::invalid_argument("Cannot derive seeds for " + std::to_string(count) +
                                " lists: list ids are 32-bit");
  }
  std::vector<ListSeed> seeds(count);
  for (uint64_t c = 0; c < count; ++c) {
    const uint8_t id[4] = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8),
                           static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 24)};
    ComputeHmac(seeds[c].data(), name_key, id, id + sizeof id);
    ComputeHmac(seeds[c].data() + kDigestSize, index_key, id, id + sizeof id);
  }
  return seeds;
}

void DeriveLabel(const ListSeed& seed, uint32_t counter, int32_t tree_depth, uint64_t* label,
                 uint64_t* mask) {
  Digest state;
  std::copy(seed.begin() + 32, seed.end(), state.begin());
  for (int32_t b = tree_depth - 1; b >= 0; --b) {
    state[0] ^= static_cast<uint8_t>((counter >> (b % 32)) & 1u);
    state = Sha3_256(state);
  }
  Digest half;
  std::copy(seed.begin(), seed.begin() + 16, half.begin());
  std::copy(state.begin(), state.begin() + 16, half.begin() + 16);
  *label = Sha3_256ToU64(half);
  std::copy(seed.begin() + 16, seed.begin() + 32, half.begin());
  std::copy(state.begin() + 16, state.end(), half.begin() + 16);
  *mask = Sha3_256ToU64(half);
}

void DeriveItemLabels(const std::vector<ListSeed>& seeds, int32_t tree_depth,
                      const std::vector<uint32_t>& tokens, const std::vector<uint32_t>& counters,
                      const std::vector<uint64_t>& data_keys, std::vector<uint64_t>& labels,
                      std::vector<uint64_t>& masked_keys) {
  const size_t n = tokens.size();
  if (counters.size() != n || data_keys.size() != n) {
    throw std::invalid_argument("Label derivation needs one list id, counter and data key per item, got " +
                                std::to_string(n) + ", " + std::to_string(counters.size()) + " and " +
                                std::to_string(data_keys.size()));
  }
  CheckListIds(tokens, seeds.size());
  labels.resize(n);
  masked_keys.resize(n);
  // Walk the items in (list, counter) order so neighbours share chain rounds;
  // each item's results still land at its own position.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return tokens[a] != tokens[b] ? tokens[a] < tokens[b] : counters[a] < counters[b];
  });
#pragma omp parallel
  {
    const ThreadShare share = ShareOf(n, omp_get_thread_num(), omp_get_num_threads());
    LabelWalker walker(tree_depth);
    for (uint64_t k = share.begin; k < share.end; ++k) {
      const size_t i = order[k];
      uint64_t mask = 0;
      walker.Derive(seeds[tokens[i]], counters[i], &labels[i], &mask);
      masked_keys[i] = mask ^ data_keys[i];
    }
  }
}

void DeriveListLabels(const std::vector<ListSeed>& seeds, int32_t tree_depth,
                      const std::vector<uint32_t>& lists, const std::vector<uint32_t>& counts,
                      std::vector<uint64_t>& labels, std::vector<uint64_t>& masks) {
  if (counts.size() != lists.size()) {
    throw std::invalid_argument("Label derivation needs one counter per list, got " +
                                std::to_string(lists.size()) + " lists and " +
                                std::to_string(counts.size()) + " counters");
  }
  CheckListIds(lists, seeds.size());
  // starts[i]: output position of list i's counter 0; starts.back(): the total.
  std::vector<uint64_t> starts(lists.size() + 1, 0);
  for (size_t i = 0; i < lists.size(); ++i) starts[i + 1] = starts[i] + counts[i];
  const uint64_t total = starts.back();
  labels.resize(total);
  masks.resize(total);
  // The team splits the concatenated counter ranges into equal contiguous
  // shares; a share that starts inside a list walks from that counter on,
  // so threads repeat at most one path from the root each.
#pragma omp parallel
  {
    const ThreadShare share = ShareOf(total, omp_get_thread_num(), omp_get_num_threads());
    if (share.begin < share.end) {
      size_t list = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), share.begin) -
                                        starts.begin()) - 1;
      LabelWalker walker(tree_depth);
      for (uint64_t pos = share.begin; pos < share.end; ++pos) {
        while (pos >= starts[list + 1]) ++list;
        walker.Derive(seeds[lists[list]], static_cast<uint32_t>(pos - starts[list]), &labels[pos],
                      &masks[pos]);
      }
    }
  }
}

}  // namespace tavrel
