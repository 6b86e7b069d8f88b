/*
 * Draws a fresh index state and turns it to and from its fixed-length plaintext; decoding copies
 * into the caller's state only after every field has been read, so a refused entry leaves it
 * untouched.
 */
#include "engine/index_state.h"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

#include "engine/codec.h"

namespace tavrel {

namespace {
constexpr uint8_t kIndexStateVersion = 1;
// 34 bytes: version and phase, the 16-byte incarnation, then generation and deletions.
constexpr size_t kIndexStateSize = 2 + 16 + 8 + 8;
}  // namespace

IndexState NewIndexState() {
  IndexState state;
  if (RAND_bytes(state.incarnation.data(), static_cast<int>(state.incarnation.size())) != 1) {
    throw std::runtime_error("No random bytes for the index's incarnation");
  }
  return state;
}

std::vector<uint8_t> EncodeIndexState(const IndexState& state) {
  std::vector<uint8_t> out;
  out.reserve(kIndexStateSize);
  out.push_back(kIndexStateVersion);
  out.push_back(static_cast<uint8_t>(state.phase));
  out.insert(out.end(), state.incarnation.begin(), state.incarnation.end());
  PutFixed64(&out, state.generation);
  PutFixed64(&out, state.deletions);
  return out;
}

bool DecodeIndexState(const std::vector<uint8_t>& plain, IndexState* state) {
  if (plain.size() != kIndexStateSize || plain[0] != kIndexStateVersion) return false;
  // A phase byte above 2 (kDeleting), such as 3, is refused.
  if (plain[1] > static_cast<uint8_t>(IndexPhase::kDeleting)) return false;
  IndexState read;
  read.phase = static_cast<IndexPhase>(plain[1]);
  std::memcpy(read.incarnation.data(), plain.data() + 2, read.incarnation.size());
  // The two counters start at byte 18 (2 + 16) and fill the last 16 bytes.
  ByteView rest{plain.data() + 18, kIndexStateSize - 18};
  if (!GetFixed64(&rest, &read.generation) || !GetFixed64(&rest, &read.deletions)) return false;
  *state = read;
  return true;
}

}  // namespace tavrel
