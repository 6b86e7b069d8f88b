// The index-state entry: what tells a handle, at the start of each call,
// whether the index it opened is still the one stored and whether another
// process trained it, is training it, or deleted items since it last looked.
//
// Kept in the INDEX store under kIndexStateKey beside the counter map, and
// sealed under the index key as the counter map is (a fresh IV on every
// write, so every write gives other bytes). Plaintext, integers little-endian:
//   u8 version (1) | u8 phase | incarnation (16 bytes) | u64 generation |
//   u64 deletions
// `incarnation` is drawn when the index is created (or when the entry is
// first written for an index that has none), so an index deleted and
// created again under the same name and key has another one. `generation`
// moves whenever the serialized index is stored again (a training done,
// undone or finished); `deletions` whenever items are deleted by id.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tavrel {

enum class IndexPhase : uint8_t {
  kReady = 0,
  // A training is moving the items between lists; the training marker in
  // the DATA store names every item it moves.
  kTraining = 1,
  // The whole index is being deleted: its deletion marker (".ixd") is
  // stored, and no call but the deletion's goes on.
  kDeleting = 2,
};

struct IndexState {
  IndexPhase phase = IndexPhase::kReady;
  std::array<uint8_t, 16> incarnation{};
  uint64_t generation = 0;
  uint64_t deletions = 0;
};

// A ready state with a freshly drawn incarnation (std::runtime_error when
// no random bytes are to be had).
IndexState NewIndexState();

std::vector<uint8_t> EncodeIndexState(const IndexState& state);
// False, `state` unchanged, for another version, an unknown phase or
// another length.
bool DecodeIndexState(const std::vector<uint8_t>& plain, IndexState* state);

}  // namespace tavrel
