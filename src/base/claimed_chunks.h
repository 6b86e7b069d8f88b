// Items [0, n) cut into chunks that the workers of a region claim as they
// come free, so that a worker the system leaves waiting for a core (or busy
// with work beside the region's) holds back one chunk, not a share. Each
// chunk goes to exactly one worker; a worker that finds none left does
// nothing. The region is whatever runs the workers (RunClaimingParts, an
// OpenMP team); each worker keeps its own state across the chunks it takes:
//
//   ClaimedChunks chunks(n, 64);
//   RunClaimingParts(work_ns, region, [&](int worker) {
//     Scratch scratch;  // one per worker
//     chunks.ForEach([&](uint64_t begin, uint64_t end) {
//       for (uint64_t i = begin; i < end; ++i) Work(scratch, i);
//     });
//   }, chunks.count());
//
// The body is a template argument, called directly: claiming costs one
// atomic increment per chunk. Failures are the caller's to keep (FirstFailure
// with the chunk's first item, ParallelErrors): nothing may escape a region.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace tavrel {

class ClaimedChunks {
 public:
  // Chunks of `size` items (at least 1); the last may be shorter.
  ClaimedChunks(uint64_t n, uint64_t size)
      : n_(n), size_(std::max<uint64_t>(size, 1)), count_(n / size_ + (n % size_ != 0 ? 1 : 0)) {}
  ClaimedChunks(const ClaimedChunks&) = delete;
  ClaimedChunks& operator=(const ClaimedChunks&) = delete;

  uint64_t items() const { return n_; }
  uint64_t size() const { return size_; }
  // How many chunks there are: no region needs more workers.
  uint64_t count() const { return count_; }

  // Claims the next chunk, items [*begin, *end); false once none is left.
  bool Claim(uint64_t* begin, uint64_t* end) noexcept {
    const uint64_t chunk = next_.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= count_) return false;
    *begin = chunk * size_;
    *end = std::min(n_, *begin + size_);
    return true;
  }

  // Claims chunks until none is left, calling body(begin, end) on each.
  template <typename Body>
  void ForEach(Body&& body) {
    uint64_t begin = 0;
    uint64_t end = 0;
    while (Claim(&begin, &end)) body(begin, end);
  }

 private:
  const uint64_t n_;
  const uint64_t size_;
  const uint64_t count_;
  std::atomic<uint64_t> next_{0};
};

}  // namespace tavrel
