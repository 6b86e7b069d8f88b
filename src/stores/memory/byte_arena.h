// ByteArena: the memory behind a ValueTable's longer values. Values are
// placed one after another in large chunks instead of one heap block each,
// so the values a read touches lie in few pages; chunks from 2 MiB on are
// advised onto huge pages, which saves most address-cache misses when a
// query reads records spread over the whole store.
//
// The arena only hands out room and counts bytes: a value dropped from the
// table stays in its chunk as garbage until the table compacts (copies its
// live values into a fresh arena), which it does once garbage outweighs the
// live bytes and the table's own slots, so memory stays within about twice
// the values and the slots held.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace tavrel_encrypted_index::internal::backing_store {

class ByteArena {
 public:
  // Room for `size` bytes (16-byte aligned), counted as used but not live
  // until Keep. Throws std::bad_alloc.
  uint8_t* Allocate(uint64_t size);
  // One chunk that fits `total` bytes of values (a compaction's target).
  void Reserve(uint64_t total);
  // Unless the last chunk has `total` bytes left: a new chunk that fits
  // them, its pages faulted in by a team (base/fresh_pages.h).
  void Prepare(uint64_t total);
  // A value placed in the arena joins, or leaves, the live bytes.
  void Keep(uint64_t size) { live_ += Rounded(size); }
  void Drop(uint64_t size) { live_ -= Rounded(size); }

  // Whether a compaction would free much: garbage above the live bytes, the
  // first chunk's size and `scan_bytes`, what the compaction reads to find
  // the live values. The garbage a compaction frees then pays for its scan,
  // so a long value rewritten again and again beside many short ones (a
  // field summary among an index's label entries) costs in proportion to
  // its bytes, not to the entries around it.
  bool Wasteful(uint64_t scan_bytes) const { return used_ - live_ > live_ + kFirstChunk + scan_bytes; }

  // Bytes handed out since the arena began (live values and garbage).
  uint64_t used() const { return used_; }

  // The room a value of `size` bytes takes.
  static uint64_t Rounded(uint64_t size) { return (size + kAlign - 1) & ~(kAlign - 1); }

 private:
  static constexpr uint64_t kAlign = 16;
  static constexpr uint64_t kFirstChunk = uint64_t{64} << 10;
  static constexpr uint64_t kLargestChunk = uint64_t{8} << 20;
  void AddChunk(uint64_t size);

  struct Free {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
  };
  std::vector<std::unique_ptr<uint8_t, Free>> chunks_;
  uint64_t chunk_size_ = 0;  // of the last chunk
  uint64_t chunk_used_ = 0;  // bytes handed out of the last chunk
  uint64_t used_ = 0;        // bytes handed out of every chunk, with the ends left unused
  uint64_t live_ = 0;
};

}  // namespace tavrel_encrypted_index::internal::backing_store
