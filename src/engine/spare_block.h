// SpareBlock: the byte block a cold fetch decrypts payloads into, kept for
// the next fetch once nothing holds it any more.
//
// A fresh block of many megabytes costs a huge-page advice (a system call
// that takes most of a millisecond) and a page fault per page on first
// write, on the query's path; a kept block has both behind it. Only blocks
// up to kMostKeptBytes are kept, so a large batch fetch leaves no large
// block behind. The kept block holds a query's plaintext payloads, as a
// cached list does, and is wiped when the holder is destroyed.
//
// Thread safety: one caller at a time (the engine's); a block handed out
// may be released by any thread.
#pragma once

#include <cstdint>
#include <memory>

namespace tavrel {

class SpareBlock {
 public:
  // Largest block kept for the next fetch: a single query at 64 probes on
  // 100,000 x 128 fetches about 60 MiB, a batch of 1,000 queries at one
  // probe on 200,000 x 96 about 70 MiB, and a fresh block's page faults
  // weigh on every such batch (bench/run.sh search).
  static constexpr uint64_t kMostKeptBytes = uint64_t{256} << 20;

  SpareBlock() = default;
  ~SpareBlock();
  SpareBlock(const SpareBlock&) = delete;
  SpareBlock& operator=(const SpareBlock&) = delete;

  // A block of at least `bytes` bytes (not zero-filled) that nothing else
  // holds: the kept one when it is free and large enough, else a new one,
  // advised onto huge pages (and kept when small enough). Throws
  // std::bad_alloc.
  std::shared_ptr<uint8_t> Take(uint64_t bytes);

 private:
  std::shared_ptr<uint8_t> kept_;
  uint64_t kept_bytes_ = 0;
};

}  // namespace tavrel
