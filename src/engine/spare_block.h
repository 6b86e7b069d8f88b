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
  // Largest block kept for the next fetch: large enough for a single query
  // at many probes or a batch at one probe on a mid-sized index, whose fresh
  // block's page faults would weigh on every such fetch (bench/run.sh search).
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
