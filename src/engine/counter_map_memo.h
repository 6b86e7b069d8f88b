// The counter map as this engine last opened or sealed it: its stored bytes
// and the counters they hold. Every query reads the map from the store, and
// almost always finds the bytes it saw last; those are then taken from here
// rather than opened again, which would cost a cipher context and a hand-off
// to the team per query (bench/run.sh single-query). Bytes that differ in
// any way, damaged ones included, are opened and checked as before.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace tavrel {

class CounterMapMemo {
 public:
  // True, with `counters` set, when `blob` is the blob kept last.
  bool Find(const std::vector<uint8_t>& blob, std::vector<uint32_t>& counters) const {
    if (blob_.empty() || blob.size() != blob_.size()) return false;
    if (std::memcmp(blob.data(), blob_.data(), blob.size()) != 0) return false;
    counters = counters_;
    return true;
  }

  // `blob` is a counter map whose bytes hold `counters`.
  void Keep(std::vector<uint8_t> blob, std::vector<uint32_t> counters) {
    blob_ = std::move(blob);
    counters_ = std::move(counters);
  }

 private:
  std::vector<uint8_t> blob_;
  std::vector<uint32_t> counters_;
};

}  // namespace tavrel
