// The static split of n units of work over the threads of a running OpenMP
// team: with T threads, q = n / T and r = n mod T, thread t < r takes q + 1
// units starting at t * (q + 1), every other thread q units starting at
// r + t * q. Units are contiguous, disjoint and cover [0, n) exactly, so
// threads write disjoint outputs without locks.
#pragma once

#include <cstdint>

namespace tavrel {

struct ThreadShare {
  uint64_t begin = 0;
  uint64_t end = 0;  // one past the last unit
};

inline ThreadShare ShareOf(uint64_t n, uint64_t thread, uint64_t threads) {
  const uint64_t q = n / threads;
  const uint64_t r = n % threads;
  ThreadShare share;
  share.begin = thread < r ? thread * (q + 1) : r + thread * q;
  share.end = share.begin + (thread < r ? q + 1 : q);
  return share;
}

}  // namespace tavrel
