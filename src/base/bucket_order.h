// Positions grouped by a small bucket number (a counting sort), on a team:
// each thread counts its share of the positions, one thread turns the
// counts into places, and each thread then moves its share, so the
// positions of a bucket stay in ascending order.
#pragma once

#include <omp.h>

#include <cstddef>
#include <vector>

#include "base/fresh_pages.h"

namespace tavrel {

struct BucketOrder {
  std::vector<size_t> order;   // positions 0 .. n - 1, by bucket, ascending within one
  std::vector<size_t> starts;  // bucket b's positions are order[starts[b] .. starts[b + 1])
};

// Groups 0 .. n - 1 by bucket(i), which must be below `buckets`, on up to
// `team` threads. bucket(i) is called twice for each i, from any thread.
template <typename Bucket>
BucketOrder OrderByBucket(size_t n, size_t buckets, int team, const Bucket& bucket) {
  BucketOrder result;
  ResizeFresh(result.order, n);
  result.starts.assign(buckets + 1, 0);
  // Each thread's counts, then its next place in each bucket.
  std::vector<size_t> places(static_cast<size_t>(team > 1 ? team : 1) * buckets, 0);
  size_t* const starts = result.starts.data();
  size_t* const order = result.order.data();
#pragma omp parallel num_threads(team) if (team > 1)
  {
    const size_t threads = static_cast<size_t>(omp_get_num_threads());
    const size_t thread = static_cast<size_t>(omp_get_thread_num());
    const size_t begin = n * thread / threads;
    const size_t end = n * (thread + 1) / threads;
    size_t* const mine = places.data() + thread * buckets;
    for (size_t i = begin; i < end; ++i) ++mine[bucket(i)];
#pragma omp barrier
#pragma omp single
    {
      size_t place = 0;
      for (size_t b = 0; b < buckets; ++b) {
        starts[b] = place;
        for (size_t t = 0; t < threads; ++t) {
          const size_t count = places[t * buckets + b];
          places[t * buckets + b] = place;
          place += count;
        }
      }
      starts[buckets] = place;
    }
    for (size_t i = begin; i < end; ++i) order[mine[bucket(i)]++] = i;
  }
  return result;
}

}  // namespace tavrel
