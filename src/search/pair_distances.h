// Distance of one query to one item, over raw float vectors: the inner loop
// of the list scan. No allocation, no state; safe from any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tavrel {

// Sums run in several independent 4-float partial sums held in vector
// registers and added together at the end: they differ from a strict
// left-to-right float sum only in the last bits, and are the same on every
// call and every thread.
typedef float FloatLanes __attribute__((vector_size(16)));

inline FloatLanes LoadLanes(const float* p) {
  FloatLanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline float LaneTotal(FloatLanes v) { return (v[0] + v[1]) + (v[2] + v[3]); }

inline float SquaredDifference(const float* q, const float* x, uint64_t n) {
  FloatLanes a = {}, b = {}, c = {}, d = {};
  uint64_t t = 0;
  for (; t + 16 <= n; t += 16) {
    const FloatLanes da = LoadLanes(q + t) - LoadLanes(x + t);
    const FloatLanes db = LoadLanes(q + t + 4) - LoadLanes(x + t + 4);
    const FloatLanes dc = LoadLanes(q + t + 8) - LoadLanes(x + t + 8);
    const FloatLanes dd = LoadLanes(q + t + 12) - LoadLanes(x + t + 12);
    a += da * da;
    b += db * db;
    c += dc * dc;
    d += dd * dd;
  }
  for (; t + 4 <= n; t += 4) {
    const FloatLanes da = LoadLanes(q + t) - LoadLanes(x + t);
    a += da * da;
  }
  float sum = LaneTotal((a + b) + (c + d));
  for (; t < n; ++t) sum += (q[t] - x[t]) * (q[t] - x[t]);
  return sum;
}

inline float SquaredNorm(const float* x, uint64_t n) {
  FloatLanes a = {}, b = {};
  uint64_t t = 0;
  for (; t + 8 <= n; t += 8) {
    const FloatLanes xa = LoadLanes(x + t);
    const FloatLanes xb = LoadLanes(x + t + 4);
    a += xa * xa;
    b += xb * xb;
  }
  float sum = LaneTotal(a + b);
  for (; t < n; ++t) sum += x[t] * x[t];
  return sum;
}

// 1 - cos, exactly 1 when a norm is 0. The query's squared norm comes from
// the caller, which forms it once per query.
inline float CosineDistance(const float* q, float q_norm_sq, const float* x, uint64_t n) {
  FloatLanes dot_a = {}, dot_b = {}, norm_a = {}, norm_b = {};
  uint64_t t = 0;
  for (; t + 8 <= n; t += 8) {
    const FloatLanes xa = LoadLanes(x + t);
    const FloatLanes xb = LoadLanes(x + t + 4);
    dot_a += LoadLanes(q + t) * xa;
    dot_b += LoadLanes(q + t + 4) * xb;
    norm_a += xa * xa;
    norm_b += xb * xb;
  }
  float dot = LaneTotal(dot_a + dot_b);
  float norm_sq = LaneTotal(norm_a + norm_b);
  for (; t < n; ++t) {
    dot += q[t] * x[t];
    norm_sq += x[t] * x[t];
  }
  const float norms = std::sqrt(q_norm_sq) * std::sqrt(norm_sq);
  return norms == 0.0f ? 1.0f : 1.0f - dot / norms;
}

}  // namespace tavrel
