// Orders used wherever distances are ranked. A NaN distance (from a NaN
// component) sorts after every number, so rankings stay a strict weak order
// and a NaN never beats a real distance.
#pragma once

#include <cmath>
#include <cstdint>

namespace tavrel {

inline bool DistanceLess(float a, float b) {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a < b;
}

// Index of the smallest of values[0..n), the lowest index among equals; 0 when n is 0.
inline uint64_t FirstMinimum(const float* values, uint64_t n) {
  uint64_t best = 0;
  for (uint64_t i = 1; i < n; ++i) {
    if (DistanceLess(values[i], values[best])) best = i;
  }
  return best;
}

}  // namespace tavrel
