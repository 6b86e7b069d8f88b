// Label chains of many entries at once. The chain of entry n runs one hash
// round per counter bit, most significant first, so entries whose counters
// share their leading bits share the first rounds: a walker fed entries in
// (list, counter) order keeps the states along the last counter's path and
// recomputes only the rounds below the highest bit that changed. Over the
// counters 0 .. m-1 of a list that is one hash per node of the binary tree
// those counters span, about 2 per entry, plus 2 for label and mask, where
// the chain alone costs depth + 2.
// Bytes are identical to DeriveLabel for every entry, in any order; order
// only decides how much is shared. One walker per thread.
#pragma once

#include <array>
#include <cstdint>

#include "engine/labels.h"

namespace tavrel {

class LabelWalker {
 public:
  explicit LabelWalker(int32_t tree_depth);

  // Label and mask of counter value `counter` of the list whose seed is
  // `seed`. Shares rounds with the previous call when the seed is the same
  // object.
  void Derive(const ListSeed& seed, uint32_t counter, uint64_t* label, uint64_t* mask);

  // SHA3-256 computations so far (for measurement).
  uint64_t Hashes() const { return hashes_; }

 private:
  // Counter bit that feeds chain round r (r = 0 is the first round).
  int BitOfRound(int round) const { return (depth_ - 1 - round) % 32; }

  using Lanes = std::array<uint64_t, 4>;
  static constexpr int kMaxSharedDepth = 32;

  // The leaf state of the chain of `counter`, sharing rounds with the last one.
  const Lanes& WalkShared(const ListSeed& seed, uint32_t counter);
  // The leaf state of a chain deeper than 32 rounds, from the root.
  const Lanes& WalkAlone(const ListSeed& seed, uint32_t counter);
  // One chain round: from with the round's counter bit XORed in, hashed.
  void Round(const Lanes& from, uint32_t counter, int round, Lanes* to);

  int depth_;
  // With depth <= 32, path_[r] is the state before round r of the last
  // counter's chain; path_[depth_] is its leaf. Deeper chains reuse counter
  // bits from their first rounds on, so they share nothing and use path_[0]
  // and path_[1] only.
  std::array<Lanes, kMaxSharedDepth + 1> path_{};
  const ListSeed* seed_ = nullptr;  // seed of the path held, or none
  uint32_t counter_ = 0;
  uint64_t hashes_ = 0;
};

}  // namespace tavrel
