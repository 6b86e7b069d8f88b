// Distances of one query to a run of item vectors stored one after another:
// the inner loop of the list scan. No allocation, no state; safe from any
// thread.
//
// Each item's sum is formed on its own, in vector lanes, in an order fixed
// by the width alone: an item's distance never depends on its neighbours in
// the run, on the run's length or on the thread. Sums differ from a strict
// left-to-right float sum only in the last bits. Wider instruction sets
// (AVX2 with FMA, AVX-512) use wider lanes and fused multiply-adds, so their
// last bits differ from the portable set's; one process always uses the one
// set FastestPairKernels() picks.
//
// Item rows are read only through memcpy or unaligned vector loads, which
// may alias any storage: rows may lie in byte storage (see VectorRows).
#pragma once

#include <cstdint>

namespace tavrel {

struct PairKernels {
  const char* name;
  // out[i] = sum over t of (q[t] - x_i[t])^2, x_i = rows + i * dim.
  void (*squared)(const float* q, const float* rows, uint64_t count, uint64_t dim, float* out);
  // out[i] = 1 - (q . x_i) / (sqrt(q_norm_sq) * sqrt(|x_i|^2)), exactly 1
  // when that product is 0. q_norm_sq comes from squared_norm(q).
  void (*cosine)(const float* q, float q_norm_sq, const float* rows, uint64_t count, uint64_t dim,
                 float* out);
  float (*squared_norm)(const float* x, uint64_t dim);
  // out[i] = squared_norm(x_i): the norms `cosine` forms for each item.
  void (*squared_norms)(const float* rows, uint64_t count, uint64_t dim, float* out);
  // `cosine` with each item's squared norm given as norms_sq[i] (from
  // squared_norms): the same bits, without summing the norms again, for
  // rows that several queries score.
  void (*cosine_normed)(const float* q, float q_norm_sq, const float* rows, const float* norms_sq, uint64_t count,
                        uint64_t dim, float* out);
  // Many queries against one run, for runs that several queries score:
  // row j of out (out + j * stride) gets what `squared` / `cosine_normed`
  // give query qs[j], bit for bit, while each item is read once for a few
  // queries at a time.
  void (*squared_many)(const float* const* qs, uint64_t n_queries, const float* rows, uint64_t count,
                       uint64_t dim, float* out, uint64_t stride);
  void (*cosine_normed_many)(const float* const* qs, const float* q_norms_sq, uint64_t n_queries,
                             const float* rows, const float* norms_sq, uint64_t count, uint64_t dim, float* out,
                             uint64_t stride);
  // `cosine` for each of qs[0 .. n_queries), rows as above, summing each
  // item's norm once: norms_sq[i] becomes squared_norm(x_i).
  void (*cosine_many)(const float* const* qs, const float* q_norms_sq, uint64_t n_queries, const float* rows,
                      uint64_t count, uint64_t dim, float* norms_sq, float* out, uint64_t stride);
  // One item x against each of qs[0 .. n_queries): out[j * stride] gets
  // what `squared` / `cosine` give query qs[j] and x alone, bit for bit,
  // each chunk of x loaded once for a few queries. cosine_item takes each
  // query's std::sqrt(squared_norm(q)) in q_roots.
  void (*squared_item)(const float* const* qs, uint64_t n_queries, const float* x, uint64_t dim, float* out,
                       uint64_t stride);
  void (*cosine_item)(const float* const* qs, const float* q_roots, uint64_t n_queries, const float* x,
                      uint64_t dim, float* out, uint64_t stride);
};

// SSE2 lanes: every x86-64 processor runs them.
const PairKernels& PortablePairKernels();
// Null when this processor (or this build) lacks the instructions.
const PairKernels* Avx2PairKernels();
const PairKernels* Avx512PairKernels();
// The widest set this processor runs, chosen once per process.
const PairKernels& FastestPairKernels();

}  // namespace tavrel
