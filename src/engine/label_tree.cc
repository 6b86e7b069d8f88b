#include "engine/label_tree.h"

#include <algorithm>
#include <utility>

namespace tavrel {
namespace {

// Offsets in a ListSeed: the label half, the mask half, the tree root.
constexpr size_t kLabelHalf = 0;
constexpr size_t kMaskHalf = 16;
constexpr size_t kTreeRoot = 32;

Lanes TreeRoot(const ListSeed& seed) {
  return {LoadLe64(seed.data() + kTreeRoot), LoadLe64(seed.data() + kTreeRoot + 8),
          LoadLe64(seed.data() + kTreeRoot + 16), LoadLe64(seed.data() + kTreeRoot + 24)};
}

// Label input: seed bytes 0-15 then leaf bytes 0-15; mask input: seed bytes
// 16-31 then leaf bytes 16-31.
Lanes LabelInput(const ListSeed& seed, const Lanes& leaf) {
  return {LoadLe64(seed.data() + kLabelHalf), LoadLe64(seed.data() + kLabelHalf + 8), leaf[0], leaf[1]};
}

Lanes MaskInput(const ListSeed& seed, const Lanes& leaf) {
  return {LoadLe64(seed.data() + kMaskHalf), LoadLe64(seed.data() + kMaskHalf + 8), leaf[2], leaf[3]};
}

}  // namespace

LabelWalker::LabelWalker(int32_t tree_depth) : depth_(tree_depth < 0 ? 0 : tree_depth) {}

void LabelWalker::Derive(const ListSeed& seed, uint32_t counter, uint64_t* label, uint64_t* mask) {
  const Lanes& leaf = depth_ <= kMaxSharedDepth ? WalkShared(seed, counter) : WalkAlone(seed, counter);
  Lanes digest;
  const Lanes label_in = LabelInput(seed, leaf);
  Sha3_256Lanes(label_in.data(), digest.data());
  *label = LanePrefixU64(digest[0]);
  const Lanes mask_in = MaskInput(seed, leaf);
  Sha3_256Lanes(mask_in.data(), digest.data());
  *mask = LanePrefixU64(digest[0]);
  hashes_ += 2;
}

const Lanes& LabelWalker::WalkShared(const ListSeed& seed, uint32_t counter) {
  int first_round = 0;
  if (seed_ == &seed) {
    // Rounds above the highest changed bit (within the depth) stay as they are.
    const uint64_t depth_bits = (uint64_t{1} << depth_) - 1;
    const uint64_t changed = static_cast<uint64_t>(counter ^ counter_) & depth_bits;
    first_round = changed == 0 ? depth_ : depth_ - 1 - (63 - __builtin_clzll(changed));
  } else {
    path_[0] = TreeRoot(seed);
  }
  for (int round = first_round; round < depth_; ++round) Round(path_[round], counter, round, &path_[round + 1]);
  seed_ = &seed;
  counter_ = counter;
  return path_[depth_];
}

const Lanes& LabelWalker::WalkAlone(const ListSeed& seed, uint32_t counter) {
  path_[0] = TreeRoot(seed);
  for (int round = 0; round < depth_; ++round) {
    Round(path_[0], counter, round, &path_[1]);
    path_[0] = path_[1];
  }
  return path_[0];
}

void LabelWalker::Round(const Lanes& from, uint32_t counter, int round, Lanes* to) {
  Lanes state = from;
  state[0] ^= (counter >> BitOfRound(round)) & 1u;  // the lowest bit of byte 0
  Sha3_256Lanes(state.data(), to->data());
  ++hashes_;
}

LabelBatcher::LabelBatcher(int32_t tree_depth)
    : depth_(tree_depth), level_(kChunk), next_(kChunk), halves_(2 * kChunk) {}

bool LabelBatcher::Serves(int32_t tree_depth, uint64_t first, uint64_t count) {
  return tree_depth >= 1 && tree_depth <= 32 && first + count <= (uint64_t{1} << tree_depth);
}

void LabelBatcher::Derive(const ListSeed& seed, uint64_t first, uint64_t count, uint64_t* labels,
                          uint64_t* masks) {
  for (uint64_t done = 0; done < count; done += kChunk) {
    const uint64_t n = std::min(kChunk, count - done);
    DeriveChunk(seed, first + done, n, labels + done, masks + done);
  }
}

void LabelBatcher::DeriveChunk(const ListSeed& seed, uint64_t first, uint64_t count, uint64_t* labels,
                               uint64_t* masks) {
  const uint64_t last = first + count - 1;
  // Level k holds the states after k rounds of the prefixes first >> (depth
  // - k) .. last >> (depth - k); the child of prefix p by bit b is prefix
  // 2p + b, its state the hash of p's state with b XORed in.
  level_[0] = TreeRoot(seed);
  uint64_t level_first = 0;
  for (int k = 0; k < depth_; ++k) {
    const int shift = depth_ - 1 - k;
    const uint64_t lo = first >> shift;
    const uint64_t hi = last >> shift;
    for (uint64_t q = lo; q <= hi; ++q) {
      Lanes& child = next_[q - lo];
      child = level_[(q >> 1) - level_first];
      child[0] ^= q & 1;
    }
    Sha3_256LanesBatch(next_.data(), hi - lo + 1);
    hashes_ += hi - lo + 1;
    std::swap(level_, next_);
    level_first = lo;
  }
  // level_[i] is now the leaf of counter first + i.
  for (uint64_t i = 0; i < count; ++i) {
    halves_[2 * i] = LabelInput(seed, level_[i]);
    halves_[2 * i + 1] = MaskInput(seed, level_[i]);
  }
  Sha3_256LanesBatch(halves_.data(), 2 * count);
  hashes_ += 2 * count;
  for (uint64_t i = 0; i < count; ++i) {
    labels[i] = LanePrefixU64(halves_[2 * i][0]);
    masks[i] = LanePrefixU64(halves_[2 * i + 1][0]);
  }
}

}  // namespace tavrel
