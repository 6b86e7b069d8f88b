// ByteArena: the memory behind a ValueTable's longer values. Values are
// placed one after another in large chunks instead of one heap block each,
// so the values a read touches lie in few pages, and values stored in the
// order they are read together (a list's records) are read as one stream
// the processor fetches ahead; chunks from 2 MiB on are advised onto huge
// pages, which saves most address-cache misses when a query reads records
// spread over the whole store.
//
// The arena hands out room and counts bytes, per chunk: a value dropped
// from the table stays in its chunk as garbage until the chunk holds no
// live value, when the chunk is freed (unless room is still handed out of
// it), or until the table compacts (copies its live values, in the order
// their room was handed out, into fresh room), which it does once garbage
// outweighs the live bytes and the table's own slots, so memory stays
// within about twice the values and the slots held.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/remapped_buffer.h"

namespace tavrel_encrypted_index::internal::backing_store {

class ByteArena {
 public:
  // Room for `size` bytes (16-byte aligned), counted as used but not live
  // until Keep. Throws std::bad_alloc (at once for more than 2^40 bytes).
  uint8_t* Allocate(uint64_t size);
  // A chunk that fits `total` bytes of values, from which room is handed
  // out from now on (a compaction's target).
  void Reserve(uint64_t total);
  // Unless the chunk being filled has `total` bytes left: a new chunk that
  // fits them, its pages faulted in by a team (base/fresh_pages.h).
  void Prepare(uint64_t total);
  // A value placed at `block` with `room` bytes joins, or leaves, the live
  // bytes. A chunk left without live bytes by Drop is freed, unless room
  // is still handed out of it.
  void Keep(const uint8_t* block, uint64_t room);
  void Drop(const uint8_t* block, uint64_t room);

  // Where `block` lies in the order room was handed out: each chunk after
  // the chunks made before it, and by address within a chunk.
  uint64_t Position(const uint8_t* block) const;

  // Whether a compaction would free much: garbage above the live bytes, the
  // first chunk's size and `scan_bytes`, what the compaction reads to find
  // the live values. The garbage a compaction frees then pays for its scan,
  // so a long value rewritten again and again beside many short ones (a
  // field summary among an index's label entries) costs in proportion to
  // its bytes, not to the entries around it.
  bool Wasteful(uint64_t scan_bytes) const { return used_ - live_ > live_ + kFirstChunk + scan_bytes; }

  // Bytes of the chunks held: live values and garbage.
  uint64_t used() const { return used_; }
  // Chunks held.
  size_t chunk_count() const { return chunks_.size(); }

  // The room a value of `size` bytes takes.
  static uint64_t Rounded(uint64_t size) { return (size + kAlign - 1) & ~(kAlign - 1); }

 private:
  static constexpr uint64_t kAlign = 16;
  static constexpr uint64_t kFirstChunk = uint64_t{64} << 10;
  static constexpr uint64_t kLargestChunk = uint64_t{8} << 20;
  // Position's bits for the place within a chunk.
  static constexpr unsigned kOffsetBits = 40;
  // The longest value: a chunk never comes near it, and Position's offsets fit.
  static constexpr uint64_t kMostBytes = uint64_t{1} << kOffsetBits;
  void AddChunk(uint64_t size);
  // The chunk that holds `block` (an index into chunks_).
  size_t ChunkOf(const uint8_t* block) const;
  bool InCurrent(const uint8_t* block) const { return block >= current_ && block < current_ + chunk_size_; }

  struct Free {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
  };
  // A chunk's memory: from the heap when small, else mapped on its own
  // (advised onto huge pages), so that a chunk freed part-way through a
  // store's life goes back to the system at once instead of staying in the
  // heap's free lists.
  struct Chunk {
    uint8_t* bytes = nullptr;
    std::unique_ptr<uint8_t, Free> heap;
    tavrel::RemappedBuffer mapped;
    uint64_t size = 0;
    uint64_t live = 0;    // of the chunk being filled: in current_live_
    uint64_t serial = 0;  // chunks made before it
  };
  // A new chunk of at least `size` bytes, put among the others by address.
  Chunk& NewChunk(uint64_t size);
  std::vector<Chunk> chunks_;  // by address
  uint8_t* current_ = nullptr;  // the chunk room is handed out of
  uint64_t chunk_size_ = 0;     // of that chunk
  uint64_t chunk_used_ = 0;     // bytes handed out of it
  uint64_t current_live_ = 0;   // its live bytes
  uint64_t serials_ = 0;        // chunks made so far
  uint64_t used_ = 0;           // bytes of every chunk held, with the end of the current one not yet handed out
  uint64_t live_ = 0;
};

}  // namespace tavrel_encrypted_index::internal::backing_store
