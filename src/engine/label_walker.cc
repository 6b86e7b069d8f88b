/*
 * Computes a list entry's label and mask with the same chain as DeriveLabel, keeping the chain's
 * intermediate states between calls. Derive takes the leaf state from WalkShared, or from
 * WalkAlone for depths over 32. It then hashes the seed's halves with the leaf's halves.
 * WalkShared updates path_, seed_ and counter_ together.
 */
#include "engine/label_walker.h"

#include "engine/keccak.h"

namespace tavrel {
namespace {

// Pieces of a ListSeed.
constexpr size_t kLabelHalf = 0;
constexpr size_t kMaskHalf = 16;
constexpr size_t kTreeRoot = 32;

}  // namespace

LabelWalker::LabelWalker(int32_t tree_depth) : depth_(tree_depth < 0 ? 0 : tree_depth) {}

void LabelWalker::Derive(const ListSeed& seed, uint32_t counter, uint64_t* label, uint64_t* mask) {
  const Lanes& leaf = depth_ <= kMaxSharedDepth ? WalkShared(seed, counter) : WalkAlone(seed, counter);
  // label from seed bytes 0-15 and leaf bytes 0-15, mask from bytes 16-31 of each.
  const Lanes label_in = {LoadLe64(seed.data() + kLabelHalf), LoadLe64(seed.data() + kLabelHalf + 8),
                          leaf[0], leaf[1]};
  const Lanes mask_in = {LoadLe64(seed.data() + kMaskHalf), LoadLe64(seed.data() + kMaskHalf + 8),
                         leaf[2], leaf[3]};
  Lanes digest;
  Sha3_256Lanes(label_in.data(), digest.data());
  *label = LanePrefixU64(digest[0]);
  Sha3_256Lanes(mask_in.data(), digest.data());
  *mask = LanePrefixU64(digest[0]);
  hashes_ += 2;
}

const LabelWalker::Lanes& LabelWalker::WalkShared(const ListSeed& seed, uint32_t counter) {
  int first_round = 0;
  // Seeds are matched by address, not by content.
  if (seed_ == &seed) {
    // Rounds above the highest changed bit (within the depth) stay as they are.
    const uint64_t depth_bits = (uint64_t{1} << depth_) - 1;
    const uint64_t changed = static_cast<uint64_t>(counter ^ counter_) & depth_bits;
    // Example: depth 4, last counter 5 (0101), new counter 6 (0110). Then changed is 0011 and its
    // highest bit is 1, so first_round = 4 - 1 - 1 = 2, and rounds 2 and 3 (bits 1 and 0) are
    // redone. An equal counter redoes no round.
    first_round = changed == 0 ? depth_ : depth_ - 1 - (63 - __builtin_clzll(changed));
  } else {
    for (size_t lane = 0; lane < 4; ++lane) path_[0][lane] = LoadLe64(seed.data() + kTreeRoot + 8 * lane);
  }
  for (int round = first_round; round < depth_; ++round) Round(path_[round], counter, round, &path_[round + 1]);
  seed_ = &seed;
  counter_ = counter;
  return path_[depth_];
}

const LabelWalker::Lanes& LabelWalker::WalkAlone(const ListSeed& seed, uint32_t counter) {
  for (size_t lane = 0; lane < 4; ++lane) path_[0][lane] = LoadLe64(seed.data() + kTreeRoot + 8 * lane);
  for (int round = 0; round < depth_; ++round) {
    // Each round reads path_[0] and writes path_[1], then copies the result back, so only these
    // two slots are used.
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

}  // namespace tavrel
