// The run kernels of pair_distances.h, written once over a lane type L that
// one file per instruction set supplies and instantiates inside its own
// target region:
//   L::V                     a vector of L::kWidth floats
//   Zero(), Load(p)          all-zero lanes; kWidth floats from p
//   LoadFirst(p, n)          n < kWidth floats from p, the other lanes 0,
//                            reading nothing past p + n
//   Sub(a, b), MulAdd(a, b, acc), Total(v)
//                            a - b; acc + a * b; the lanes' sum in a fixed order
// Every item's sums run in one accumulator per quantity, chunk after chunk
// from the first component, so an item gets the same bits alone or in a
// group, and an item's squared norm the same bits on its own
// (SquaredNormOf) as inside the cosine kernel. Groups of items share each
// load of the query and keep several independent sums in flight.
//
// Rows a query scans once come from the last-level cache or memory, and a
// stream of them outruns the hardware prefetcher (which stops at every
// page): each load of a group of rows also asks for the line kPrefetchBytes
// ahead. A prefetch never faults and changes no value.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace tavrel {
namespace {

constexpr int kSquaredGroup = 8;
constexpr int kCosineGroup = 4;
constexpr int kNormGroup = 4;
constexpr uintptr_t kPrefetchBytes = 4096;

// Only for groups of N > 1 rows: a group of one is a run's last rows or a
// lone payload (a cold query scores each record as it is opened, from a
// worker's scratch buffer), whose line kPrefetchBytes ahead lies past it.
template <int N>
inline void PrefetchAhead(const float* p) {
  if constexpr (N > 1) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + kPrefetchBytes));
  }
}

template <class L, int N>
inline void SquaredGroup(const float* q, const float* x, uint64_t dim, float* out) {
  typename L::V acc[N];
  for (int n = 0; n < N; ++n) acc[n] = L::Zero();
  uint64_t t = 0;
  for (; t + L::kWidth <= dim; t += L::kWidth) {
    const typename L::V qv = L::Load(q + t);
    for (int n = 0; n < N; ++n) {
      PrefetchAhead<N>(x + n * dim + t);
      const typename L::V d = L::Sub(qv, L::Load(x + n * dim + t));
      acc[n] = L::MulAdd(d, d, acc[n]);
    }
  }
  if (t < dim) {
    const typename L::V qv = L::LoadFirst(q + t, dim - t);
    for (int n = 0; n < N; ++n) {
      const typename L::V d = L::Sub(qv, L::LoadFirst(x + n * dim + t, dim - t));
      acc[n] = L::MulAdd(d, d, acc[n]);
    }
  }
  for (int n = 0; n < N; ++n) out[n] = L::Total(acc[n]);
}

template <class L>
void SquaredRun(const float* q, const float* rows, uint64_t count, uint64_t dim, float* out) {
  uint64_t i = 0;
  for (; i + kSquaredGroup <= count; i += kSquaredGroup) {
    SquaredGroup<L, kSquaredGroup>(q, rows + i * dim, dim, out + i);
  }
  for (; i < count; ++i) SquaredGroup<L, 1>(q, rows + i * dim, dim, out + i);
}

// Squared norms of N items at x, x + dim, ...: the cosine kernel's norm sums.
template <class L, int N>
inline void NormGroup(const float* x, uint64_t dim, float* out) {
  typename L::V acc[N];
  for (int n = 0; n < N; ++n) acc[n] = L::Zero();
  uint64_t t = 0;
  for (; t + L::kWidth <= dim; t += L::kWidth) {
    for (int n = 0; n < N; ++n) {
      PrefetchAhead<N>(x + n * dim + t);
      const typename L::V v = L::Load(x + n * dim + t);
      acc[n] = L::MulAdd(v, v, acc[n]);
    }
  }
  if (t < dim) {
    for (int n = 0; n < N; ++n) {
      const typename L::V v = L::LoadFirst(x + n * dim + t, dim - t);
      acc[n] = L::MulAdd(v, v, acc[n]);
    }
  }
  for (int n = 0; n < N; ++n) out[n] = L::Total(acc[n]);
}

template <class L>
float SquaredNormOf(const float* x, uint64_t dim) {
  float norm;
  NormGroup<L, 1>(x, dim, &norm);
  return norm;
}

template <class L>
void SquaredNormsRun(const float* rows, uint64_t count, uint64_t dim, float* out) {
  uint64_t i = 0;
  for (; i + kNormGroup <= count; i += kNormGroup) NormGroup<L, kNormGroup>(rows + i * dim, dim, out + i);
  for (; i < count; ++i) NormGroup<L, 1>(rows + i * dim, dim, out + i);
}

// The cosine distance from a pair's product and the square roots of its
// squared norms; CosineFromSums takes the squares.
inline float CosineFromRoots(float q_root, float dot, float x_root) {
  const float norms = q_root * x_root;
  return norms == 0.0f ? 1.0f : 1.0f - dot / norms;
}

inline float CosineFromSums(float q_norm_sq, float dot, float x_norm_sq) {
  return CosineFromRoots(std::sqrt(q_norm_sq), dot, std::sqrt(x_norm_sq));
}

template <class L, int N>
inline void CosineGroup(const float* q, float q_norm_sq, const float* x, uint64_t dim, float* out) {
  typename L::V dot[N], norm[N];
  for (int n = 0; n < N; ++n) dot[n] = norm[n] = L::Zero();
  uint64_t t = 0;
  for (; t + L::kWidth <= dim; t += L::kWidth) {
    const typename L::V qv = L::Load(q + t);
    for (int n = 0; n < N; ++n) {
      PrefetchAhead<N>(x + n * dim + t);
      const typename L::V xv = L::Load(x + n * dim + t);
      dot[n] = L::MulAdd(qv, xv, dot[n]);
      norm[n] = L::MulAdd(xv, xv, norm[n]);
    }
  }
  if (t < dim) {
    const typename L::V qv = L::LoadFirst(q + t, dim - t);
    for (int n = 0; n < N; ++n) {
      const typename L::V xv = L::LoadFirst(x + n * dim + t, dim - t);
      dot[n] = L::MulAdd(qv, xv, dot[n]);
      norm[n] = L::MulAdd(xv, xv, norm[n]);
    }
  }
  for (int n = 0; n < N; ++n) out[n] = CosineFromSums(q_norm_sq, L::Total(dot[n]), L::Total(norm[n]));
}

template <class L>
void CosineRun(const float* q, float q_norm_sq, const float* rows, uint64_t count, uint64_t dim,
               float* out) {
  uint64_t i = 0;
  for (; i + kCosineGroup <= count; i += kCosineGroup) {
    CosineGroup<L, kCosineGroup>(q, q_norm_sq, rows + i * dim, dim, out + i);
  }
  for (; i < count; ++i) CosineGroup<L, 1>(q, q_norm_sq, rows + i * dim, dim, out + i);
}

// The cosine kernel with the items' squared norms given (from
// SquaredNormsRun): only the products are summed, in the same order.
template <class L, int N>
inline void CosineNormedGroup(const float* q, float q_norm_sq, const float* x, const float* x_norms_sq,
                              uint64_t dim, float* out) {
  typename L::V dot[N];
  for (int n = 0; n < N; ++n) dot[n] = L::Zero();
  uint64_t t = 0;
  for (; t + L::kWidth <= dim; t += L::kWidth) {
    const typename L::V qv = L::Load(q + t);
    for (int n = 0; n < N; ++n) dot[n] = L::MulAdd(qv, L::Load(x + n * dim + t), dot[n]);
  }
  if (t < dim) {
    const typename L::V qv = L::LoadFirst(q + t, dim - t);
    for (int n = 0; n < N; ++n) dot[n] = L::MulAdd(qv, L::LoadFirst(x + n * dim + t, dim - t), dot[n]);
  }
  for (int n = 0; n < N; ++n) out[n] = CosineFromSums(q_norm_sq, L::Total(dot[n]), x_norms_sq[n]);
}

template <class L>
void CosineNormedRun(const float* q, float q_norm_sq, const float* rows, const float* norms_sq, uint64_t count,
                     uint64_t dim, float* out) {
  uint64_t i = 0;
  for (; i + kSquaredGroup <= count; i += kSquaredGroup) {
    CosineNormedGroup<L, kSquaredGroup>(q, q_norm_sq, rows + i * dim, norms_sq + i, dim, out + i);
  }
  for (; i < count; ++i) CosineNormedGroup<L, 1>(q, q_norm_sq, rows + i * dim, norms_sq + i, dim, out + i);
}

// Several queries against one run: a tile of Q queries x N items keeps
// Q * N sums in registers, so each load of an item chunk serves Q queries
// and the run is read from cache once per Q queries rather than once per
// query. Each pair's sum takes exactly the steps of the one-query kernels
// above (same chunks, same order, same operations), so it gets their bits.
// Tiles are as large as the registers hold: 4 x 4 with 32 vector registers
// (64-byte lanes), 2 x 4 with 16.
template <class L>
constexpr int kTileQueries = sizeof(typename L::V) >= 64 ? 4 : 2;
constexpr int kTileItems = 4;

// What a tile sums per pair, and what a pair's sum becomes.
template <class L>
struct SquaredPairs {
  static typename L::V Step(typename L::V q, typename L::V x, typename L::V acc) {
    const typename L::V d = L::Sub(q, x);
    return L::MulAdd(d, d, acc);
  }
  float Result(uint64_t /*query*/, uint64_t /*item*/, float sum) const { return sum; }
  void Run(const float* q, uint64_t /*query*/, const float* rows, uint64_t count, uint64_t dim, float* out) const {
    SquaredRun<L>(q, rows, count, dim, out);
  }
};

template <class L>
struct CosineNormedPairs {
  const float* q_norms_sq;
  const float* x_norms_sq;
  static typename L::V Step(typename L::V q, typename L::V x, typename L::V acc) { return L::MulAdd(q, x, acc); }
  float Result(uint64_t query, uint64_t item, float dot) const {
    return CosineFromSums(q_norms_sq[query], dot, x_norms_sq[item]);
  }
  void Run(const float* q, uint64_t query, const float* rows, uint64_t count, uint64_t dim, float* out) const {
    CosineNormedRun<L>(q, q_norms_sq[query], rows, x_norms_sq, count, dim, out);
  }
};

// Queries qs[j0 .. j0 + Q) against items i0 .. i0 + N of the run.
template <class L, int Q, int N, class Pairs>
inline void PairTile(const Pairs& pairs, const float* const* qs, uint64_t j0, const float* rows, uint64_t i0,
                     uint64_t dim, float* out, uint64_t stride) {
  const float* x = rows + i0 * dim;
  typename L::V acc[Q][N];
  for (int j = 0; j < Q; ++j) {
    for (int n = 0; n < N; ++n) acc[j][n] = L::Zero();
  }
  uint64_t t = 0;
  for (; t + L::kWidth <= dim; t += L::kWidth) {
    typename L::V xv[N];
    for (int n = 0; n < N; ++n) {
      PrefetchAhead<N>(x + n * dim + t);
      xv[n] = L::Load(x + n * dim + t);
    }
    for (int j = 0; j < Q; ++j) {
      const typename L::V qv = L::Load(qs[j0 + j] + t);
      for (int n = 0; n < N; ++n) acc[j][n] = Pairs::Step(qv, xv[n], acc[j][n]);
    }
  }
  if (t < dim) {
    typename L::V xv[N];
    for (int n = 0; n < N; ++n) xv[n] = L::LoadFirst(x + n * dim + t, dim - t);
    for (int j = 0; j < Q; ++j) {
      const typename L::V qv = L::LoadFirst(qs[j0 + j] + t, dim - t);
      for (int n = 0; n < N; ++n) acc[j][n] = Pairs::Step(qv, xv[n], acc[j][n]);
    }
  }
  for (int j = 0; j < Q; ++j) {
    for (int n = 0; n < N; ++n) {
      out[(j0 + j) * stride + i0 + n] = pairs.Result(j0 + j, i0 + n, L::Total(acc[j][n]));
    }
  }
}

// Calls tile(i, width) for the tiles of a run of `count` items: whole tiles
// of kTileItems, then the items left over one at a time (width is an
// std::integral_constant).
template <class Tile>
inline void ForEachTile(uint64_t count, Tile&& tile) {
  uint64_t i = 0;
  for (; i + kTileItems <= count; i += kTileItems) tile(i, std::integral_constant<int, kTileItems>{});
  for (; i < count; ++i) tile(i, std::integral_constant<int, 1>{});
}

// Queries j0 .. j0 + Q against the whole run: whole tiles, then the items
// left over one at a time.
template <class L, int Q, class Pairs>
void TileRow(const Pairs& pairs, const float* const* qs, uint64_t j0, const float* rows, uint64_t count,
             uint64_t dim, float* out, uint64_t stride) {
  ForEachTile(count, [&](uint64_t i, auto width) {
    PairTile<L, Q, decltype(width)::value>(pairs, qs, j0, rows, i, dim, out, stride);
  });
}

// Rows of full tile height, then one lower row for the queries left over
// (a single one takes the one-query kernel).
template <class L, class Pairs>
void ManyRun(const Pairs& pairs, const float* const* qs, uint64_t n_queries, const float* rows, uint64_t count,
             uint64_t dim, float* out, uint64_t stride) {
  constexpr int kQ = kTileQueries<L>;
  uint64_t j = 0;
  for (; j + kQ <= n_queries; j += kQ) TileRow<L, kQ>(pairs, qs, j, rows, count, dim, out, stride);
  switch (n_queries - j) {
    case 3:
      if constexpr (kQ > 3) TileRow<L, 3>(pairs, qs, j, rows, count, dim, out, stride);
      break;
    case 2:
      if constexpr (kQ > 2) TileRow<L, 2>(pairs, qs, j, rows, count, dim, out, stride);
      break;
    case 1:
      pairs.Run(qs[j], j, rows, count, dim, out + j * stride);
      break;
    default:
      break;
  }
}

template <class L>
void SquaredManyRun(const float* const* qs, uint64_t n_queries, const float* rows, uint64_t count, uint64_t dim,
                    float* out, uint64_t stride) {
  ManyRun<L>(SquaredPairs<L>{}, qs, n_queries, rows, count, dim, out, stride);
}

template <class L>
void CosineNormedManyRun(const float* const* qs, const float* q_norms_sq, uint64_t n_queries, const float* rows,
                         const float* norms_sq, uint64_t count, uint64_t dim, float* out, uint64_t stride) {
  ManyRun<L>(CosineNormedPairs<L>{q_norms_sq, norms_sq}, qs, n_queries, rows, count, dim, out, stride);
}

// The first row of cosine tiles also sums each item's squared norm (in
// NormGroup's order) and keeps it for the rows after it, so that the run is
// read once for norms and products together.
template <class L, int Q, int N>
inline void CosineFirstTile(const float* const* qs, const float* q_norms_sq, const float* rows, uint64_t i0,
                            uint64_t dim, float* norms_sq, float* out, uint64_t stride) {
  const float* x = rows + i0 * dim;
  typename L::V dot[Q][N], norm[N];
  for (int n = 0; n < N; ++n) {
    norm[n] = L::Zero();
    for (int j = 0; j < Q; ++j) dot[j][n] = L::Zero();
  }
  uint64_t t = 0;
  for (; t + L::kWidth <= dim; t += L::kWidth) {
    typename L::V xv[N];
    for (int n = 0; n < N; ++n) {
      PrefetchAhead<N>(x + n * dim + t);
      xv[n] = L::Load(x + n * dim + t);
      norm[n] = L::MulAdd(xv[n], xv[n], norm[n]);
    }
    for (int j = 0; j < Q; ++j) {
      const typename L::V qv = L::Load(qs[j] + t);
      for (int n = 0; n < N; ++n) dot[j][n] = L::MulAdd(qv, xv[n], dot[j][n]);
    }
  }
  if (t < dim) {
    typename L::V xv[N];
    for (int n = 0; n < N; ++n) {
      xv[n] = L::LoadFirst(x + n * dim + t, dim - t);
      norm[n] = L::MulAdd(xv[n], xv[n], norm[n]);
    }
    for (int j = 0; j < Q; ++j) {
      const typename L::V qv = L::LoadFirst(qs[j] + t, dim - t);
      for (int n = 0; n < N; ++n) dot[j][n] = L::MulAdd(qv, xv[n], dot[j][n]);
    }
  }
  for (int n = 0; n < N; ++n) {
    norms_sq[i0 + n] = L::Total(norm[n]);
    for (int j = 0; j < Q; ++j) {
      out[j * stride + i0 + n] = CosineFromSums(q_norms_sq[j], L::Total(dot[j][n]), norms_sq[i0 + n]);
    }
  }
}

template <class L, int Q>
void CosineFirstRow(const float* const* qs, const float* q_norms_sq, const float* rows, uint64_t count,
                    uint64_t dim, float* norms_sq, float* out, uint64_t stride) {
  ForEachTile(count, [&](uint64_t i, auto width) {
    CosineFirstTile<L, Q, decltype(width)::value>(qs, q_norms_sq, rows, i, dim, norms_sq, out, stride);
  });
}

// The cosine kernel for several queries (n_queries >= 1), the items'
// squared norms left in norms_sq: the first row of tiles sums them, the
// rest use them.
template <class L>
void CosineManyRun(const float* const* qs, const float* q_norms_sq, uint64_t n_queries, const float* rows,
                   uint64_t count, uint64_t dim, float* norms_sq, float* out, uint64_t stride) {
  constexpr int kQ = kTileQueries<L>;
  const uint64_t first = std::min<uint64_t>(n_queries, kQ);
  switch (first) {
    case 4:
      if constexpr (kQ >= 4) CosineFirstRow<L, 4>(qs, q_norms_sq, rows, count, dim, norms_sq, out, stride);
      break;
    case 3:
      if constexpr (kQ >= 3) CosineFirstRow<L, 3>(qs, q_norms_sq, rows, count, dim, norms_sq, out, stride);
      break;
    case 2:
      CosineFirstRow<L, 2>(qs, q_norms_sq, rows, count, dim, norms_sq, out, stride);
      break;
    default:
      CosineFirstRow<L, 1>(qs, q_norms_sq, rows, count, dim, norms_sq, out, stride);
      break;
  }
  ManyRun<L>(CosineNormedPairs<L>{q_norms_sq + first, norms_sq}, qs + first, n_queries - first, rows, count, dim,
             out + first * stride, stride);
}

// One item against Q queries qs[0 .. Q): sums[j] gets pair j's sum in the
// one-query kernels' steps (Pairs::Step, chunk after chunk from the first
// component), the item's chunks loaded once for every query; with kNorm,
// norm_sq gets the item's squared norm as NormGroup sums it.
template <class L, int Q, class Pairs, bool kNorm>
inline void ItemTile(const float* const* qs, const float* x, uint64_t dim, float* sums, float& norm_sq) {
  typename L::V acc[Q];
  typename L::V norm = L::Zero();
  for (int j = 0; j < Q; ++j) acc[j] = L::Zero();
  uint64_t t = 0;
  for (; t + L::kWidth <= dim; t += L::kWidth) {
    const typename L::V xv = L::Load(x + t);
    if constexpr (kNorm) norm = L::MulAdd(xv, xv, norm);
    for (int j = 0; j < Q; ++j) acc[j] = Pairs::Step(L::Load(qs[j] + t), xv, acc[j]);
  }
  if (t < dim) {
    const typename L::V xv = L::LoadFirst(x + t, dim - t);
    if constexpr (kNorm) norm = L::MulAdd(xv, xv, norm);
    for (int j = 0; j < Q; ++j) acc[j] = Pairs::Step(L::LoadFirst(qs[j] + t, dim - t), xv, acc[j]);
  }
  for (int j = 0; j < Q; ++j) sums[j] = L::Total(acc[j]);
  if constexpr (kNorm) norm_sq = L::Total(norm);
}

constexpr uint64_t kItemQueries = 4;

// ItemTile for the next min(n_queries, kItemQueries) queries.
template <class L, class Pairs, bool kNorm>
inline uint64_t ItemSums(const float* const* qs, uint64_t n_queries, const float* x, uint64_t dim, float* sums,
                         float& norm_sq) {
  switch (std::min(n_queries, kItemQueries)) {
    case 1:
      ItemTile<L, 1, Pairs, kNorm>(qs, x, dim, sums, norm_sq);
      return 1;
    case 2:
      ItemTile<L, 2, Pairs, kNorm>(qs, x, dim, sums, norm_sq);
      return 2;
    case 3:
      ItemTile<L, 3, Pairs, kNorm>(qs, x, dim, sums, norm_sq);
      return 3;
    default:
      ItemTile<L, 4, Pairs, kNorm>(qs, x, dim, sums, norm_sq);
      return 4;
  }
}

// One item against each of n_queries queries, out[j * stride] for query j.
template <class L>
void SquaredItem(const float* const* qs, uint64_t n_queries, const float* x, uint64_t dim, float* out,
                 uint64_t stride) {
  float sums[kItemQueries];
  float unused = 0.0f;
  for (uint64_t j = 0; j < n_queries;) {
    const uint64_t m = ItemSums<L, SquaredPairs<L>, false>(qs + j, n_queries - j, x, dim, sums, unused);
    for (uint64_t k = 0; k < m; ++k) out[(j + k) * stride] = sums[k];
    j += m;
  }
}

// The same for cosine: the item's norm summed beside the first queries'
// products and its root taken once; each query's root given.
template <class L>
void CosineItem(const float* const* qs, const float* q_roots, uint64_t n_queries, const float* x, uint64_t dim,
                float* out, uint64_t stride) {
  if (n_queries == 0) return;
  float sums[kItemQueries];
  float norm_sq = 0.0f;
  uint64_t m = ItemSums<L, CosineNormedPairs<L>, true>(qs, n_queries, x, dim, sums, norm_sq);
  const float x_root = std::sqrt(norm_sq);
  for (uint64_t j = 0;;) {
    for (uint64_t k = 0; k < m; ++k) out[(j + k) * stride] = CosineFromRoots(q_roots[j + k], sums[k], x_root);
    j += m;
    if (j == n_queries) return;
    m = ItemSums<L, CosineNormedPairs<L>, false>(qs + j, n_queries - j, x, dim, sums, norm_sq);
  }
}

}  // namespace
}  // namespace tavrel
