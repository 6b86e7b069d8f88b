// Label chains of many entries at once. The chain of entry n runs one hash
// round per counter bit, most significant first, so entries whose counters
// share leading bits share the first rounds: the counters of a list span a
// binary tree, and one hash per tree node gives every chain. Over the
// counters 0 .. m-1 of a list that is about 2 hashes per entry, plus 2 for
// label and mask, where the chain alone costs depth + 2.
// Both classes give bytes identical to DeriveLabel. One object per thread.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/crypto/keccak.h"
#include "engine/labels.h"

namespace tavrel {

// Any entries in any order, one at a time: keeps the states along the last
// counter's path and recomputes only the rounds below the highest bit that
// changed. Fed entries in (list, counter) order it visits each tree node once.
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
  static constexpr int kMaxSharedDepth = 32;

  // Counter bit that feeds chain round r (r = 0 is the first round).
  int BitOfRound(int round) const { return (depth_ - 1 - round) % 32; }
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

// Runs of consecutive counters of one list, tree level by tree level: the
// nodes of one level are independent, so each level is one batch of hashes
// (eight at a time where the processor allows), and so are the labels and
// masks. Serves depths 1 to 32 for runs that do not pass 2^depth; the
// walker serves the rest.
class LabelBatcher {
 public:
  explicit LabelBatcher(int32_t tree_depth);  // allocates its scratch levels

  // Whether a batcher of this depth serves the run first .. first + count - 1.
  static bool Serves(int32_t tree_depth, uint64_t first, uint64_t count);

  // Labels and masks of counters first .. first + count - 1 into
  // labels[0 .. count) and masks[0 .. count).
  void Derive(const ListSeed& seed, uint64_t first, uint64_t count, uint64_t* labels, uint64_t* masks);

  uint64_t Hashes() const { return hashes_; }

 private:
  // Counters per pass: bounds the scratch to three small arrays; each pass
  // repeats only the single-node levels above it.
  static constexpr uint64_t kChunk = 2048;

  void DeriveChunk(const ListSeed& seed, uint64_t first, uint64_t count, uint64_t* labels, uint64_t* masks);

  int depth_;
  std::vector<Lanes> level_;   // nodes of the current level, leftmost first
  std::vector<Lanes> next_;    // nodes of the level below
  std::vector<Lanes> halves_;  // label and mask inputs, then digests
  uint64_t hashes_ = 0;
};

}  // namespace tavrel
