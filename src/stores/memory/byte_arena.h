// ByteArena: the memory behind a ValueTable's longer values. Values are
// placed one after another in large chunks instead of one heap block each,
// so the values a read touches lie in few pages, and values placed in the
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
// within about twice the values and the slots held; chunks that are
// mostly garbage are compacted alone, sooner (SparseWasteful).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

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
  // `in_order`: the value was placed after the one before it to be read
  // with it (ValueTable::Place), so its chunk is left out of the
  // compaction of sparse chunks, which would move it away from the others.
  void Keep(const uint8_t* block, uint64_t room, bool in_order = false);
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
  // Whether compacting the sparse chunks alone would free more than the
  // first chunk's size and a quarter of `scan_bytes`. A chunk is sparse
  // when at most two thirds of it is live and it holds no value placed in
  // order (Keep), so such a compaction copies at most twice what it frees
  // and leaves every placed value where it lies; it keeps the memory a move
  // of every value leaves behind (a training rewrites every record, in
  // another order) well below the twice the values that waiting until
  // garbage outweighs them all would hold. Looked at only once garbage has
  // grown by a quarter of `scan_bytes` since the last look, so the scans
  // cost about what the garbage they find does.
  bool SparseWasteful(uint64_t scan_bytes);
  // Whether `block` lies in a sparse chunk other than the one being filled.
  bool InSparseChunk(const uint8_t* block) const;
  // A chunk of `total` bytes beside the chunk being filled, which stays the
  // one room is handed out of: a compaction of the sparse chunks copies
  // into it (Keep counts each copy), so that neither the chunk being filled
  // is left part-empty nor values placed later join the copies.
  uint8_t* ReserveApart(uint64_t total);
  // From now on the chunk being filled counts as holding values placed in
  // order (a full compaction's target, which keeps their order).
  void HoldsOrder() { current_ordered_ = true; }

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
  struct Chunk {
    std::unique_ptr<uint8_t, Free> bytes;
    uint64_t size = 0;
    uint64_t live = 0;    // of the chunk being filled: in current_live_
    uint64_t serial = 0;  // chunks made before it
    bool ordered = false;  // holds a value placed in order; of the chunk being filled: current_ordered_
  };
  // A new chunk of at least `size` bytes, put among the others by address.
  Chunk& NewChunk(uint64_t size);
  bool Sparse(const Chunk& chunk) const { return !chunk.ordered && 3 * chunk.live <= 2 * chunk.size; }
  std::vector<Chunk> chunks_;  // by address
  uint8_t* current_ = nullptr;  // the chunk room is handed out of
  uint64_t chunk_size_ = 0;     // of that chunk
  uint64_t chunk_used_ = 0;     // bytes handed out of it
  uint64_t current_live_ = 0;   // its live bytes
  bool current_ordered_ = false;
  uint64_t serials_ = 0;        // chunks made so far
  uint64_t used_ = 0;           // bytes of every chunk held, with the end of the current one not yet handed out
  uint64_t live_ = 0;
  uint64_t garbage_seen_ = 0;  // garbage at SparseWasteful's last look
};

}  // namespace tavrel_encrypted_index::internal::backing_store
