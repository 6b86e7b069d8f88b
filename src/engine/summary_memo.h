// The field summaries as this engine last read or wrote them: per summary
// key, the stored bytes and the summary they hold. A small upsert reads the
// summary of every field it touches and almost always finds the bytes it
// wrote itself the call before; those are then taken from here rather than
// opened again, which costs a decryption of the whole summary (about a
// third of a one-item upsert on a large index, bench/run.sh upsert --small).
// Bytes that differ in any way (another process wrote, older bytes were put
// back, a damaged value) are opened and checked as before: nothing is
// trusted here that was not just compared with what the store returned.
//
// Memory is bounded: a summary over kMostBytes (bytes and plaintext
// together) is not kept, and keeping one that would pass the bound drops
// others first. Kept plaintext is wiped when dropped and with the engine.
//
// Thread safety: one caller at a time (the engine's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tavrel {

class SummaryMemo {
 public:
  // Bytes kept at most, stored bytes and plaintext together.
  static constexpr size_t kMostBytes = size_t{64} << 20;

  SummaryMemo() = default;
  ~SummaryMemo();
  SummaryMemo(const SummaryMemo&) = delete;
  SummaryMemo& operator=(const SummaryMemo&) = delete;

  // True, with `plain` set to a copy of the kept summary, when `blob` is
  // byte for byte what was kept for `key`. Empty blobs are never kept.
  bool Find(uint64_t key, const std::vector<uint8_t>& blob, std::vector<uint8_t>& plain);

  // `blob`, the stored bytes under `key`, holds `plain`. Replaces what was
  // kept for `key`; an empty blob or one over the bound keeps nothing.
  void Keep(uint64_t key, std::vector<uint8_t> blob, std::vector<uint8_t> plain);

  // Drops what is kept for `key` (a write of it is under way).
  void Forget(uint64_t key);
  void Clear();

  bool Holds(uint64_t key) const { return entries_.count(key) != 0; }
  // Summaries taken from here rather than decrypted, since the engine began.
  uint64_t reused() const { return reused_; }
  size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::vector<uint8_t> blob;
    std::vector<uint8_t> plain;
  };
  void Drop(std::unordered_map<uint64_t, Entry>::iterator it);

  std::unordered_map<uint64_t, Entry> entries_;
  size_t bytes_ = 0;
  uint64_t reused_ = 0;
};

}  // namespace tavrel
