// The portable kernel set and the choice of the set a process uses.
#include "search/pair_distances.h"

#include <cstring>

#include "search/pair_runs.h"

namespace tavrel {
namespace {

// Four-lane float vectors for the pair_runs templates; every x86-64 processor runs them.
struct PortableLanes {
  typedef float V __attribute__((vector_size(16)));
  static constexpr uint64_t kWidth = 4;
  static V Zero() { return V{}; }
  static V Load(const float* p) {
    V v;
    // memcpy reads a row at any alignment, including rows held in byte storage.
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static V LoadFirst(const float* p, uint64_t n) {
    V v = {};
    // Lanes past n stay zero and add nothing to a sum; only n floats are read, so n must be at
    // most 4.
    std::memcpy(&v, p, n * sizeof(float));
    return v;
  }
  static V Sub(V a, V b) { return a - b; }
  static V MulAdd(V a, V b, V acc) { return acc + a * b; }
  // Lanes are summed as (0+2)+(1+3), an order fixed by the width, so an item's sum never depends
  // on its neighbours.
  static float Total(V v) { return (v[0] + v[2]) + (v[1] + v[3]); }
};

const PairKernels kPortable = {"portable", &SquaredRun<PortableLanes>, &CosineRun<PortableLanes>,
                               &SquaredNormOf<PortableLanes>, &SquaredNormsRun<PortableLanes>,
                               &CosineNormedRun<PortableLanes>, &SquaredManyRun<PortableLanes>,
    &CosineNormedManyRun<PortableLanes>, &CosineManyRun<PortableLanes>,
    &SquaredItem<PortableLanes>, &CosineItem<PortableLanes>};

}  // namespace

const PairKernels& PortablePairKernels() { return kPortable; }

const PairKernels& FastestPairKernels() {
  // The set is picked once, on the first call, widest first; the static local makes that happen
  // once even when threads race.
  static const PairKernels* const chosen = [] {
    if (const PairKernels* k = Avx512PairKernels()) return k;
    if (const PairKernels* k = Avx2PairKernels()) return k;
    return &kPortable;
  }();
  return *chosen;
}

}  // namespace tavrel
