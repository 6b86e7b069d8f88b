// Single-thread costs of the engine's units of work, which size its regions
// (base/team_size.h). Measured with one thread by bench/run.sh crypto and
// engine; they only need to be right to within a factor of two or so.
#pragma once

#include <cstdint>

namespace tavrel {

constexpr double kLabelNs = 0.25e3;        // one list entry's label and mask
constexpr double kStoreLookupNs = 0.05e3;  // one key looked up in the in-process store (a cache miss)
constexpr double kCipherItemNs = 0.12e3;   // one AES-GCM item, fixed part
constexpr double kCipherByteNs = 0.6;      // one AES-GCM byte

// Single-thread time of AES-GCM over `items` items of `bytes` bytes in all.
inline double CipherWorkNs(uint64_t items, uint64_t bytes) {
  return kCipherItemNs * static_cast<double>(items) + kCipherByteNs * static_cast<double>(bytes);
}

}  // namespace tavrel
