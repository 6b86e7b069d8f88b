#include "stores/memory/byte_arena.h"

#include <algorithm>
#include <functional>
#include <new>

#include "base/fresh_pages.h"
#include "base/huge_pages.h"

namespace tavrel_encrypted_index::internal::backing_store {

size_t ByteArena::ChunkOf(const uint8_t* block) const {
  const auto after = std::upper_bound(chunks_.begin(), chunks_.end(), block, [](const uint8_t* at, const Chunk& c) {
    return std::less<const uint8_t*>()(at, c.bytes);
  });
  return static_cast<size_t>(after - chunks_.begin()) - 1;
}

ByteArena::Chunk& ByteArena::NewChunk(uint64_t size) {
  chunks_.reserve(chunks_.size() + 1);  // so the insert below cannot fail
  Chunk chunk;
  if (size >= tavrel::kHugePageBytes) {
    size = (size + tavrel::kHugePageBytes - 1) & ~(uint64_t{tavrel::kHugePageBytes} - 1);
    chunk.mapped.Grow(size);
    chunk.bytes = static_cast<uint8_t*>(chunk.mapped.data());
  } else {
    chunk.heap.reset(static_cast<uint8_t*>(std::malloc(size)));
    if (chunk.heap == nullptr) throw std::bad_alloc();
    chunk.bytes = chunk.heap.get();
  }
  chunk.size = size;
  chunk.serial = serials_++;
  const size_t at = chunks_.empty() ? 0 : ChunkOf(chunk.bytes) + 1;
  return *chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(at), std::move(chunk));
}

void ByteArena::AddChunk(uint64_t size) {
  // The chunk filled so far keeps the end it did not hand out, unused; left
  // without live bytes, it goes.
  uint8_t* const before = current_;
  const Chunk& chunk = NewChunk(size);
  used_ += chunk_size_ - chunk_used_;
  current_ = chunk.bytes;
  const uint64_t new_size = chunk.size;
  if (before != nullptr) {
    const size_t last = ChunkOf(before);
    chunks_[last].live = current_live_;
    if (current_live_ == 0) {
      used_ -= chunks_[last].size;
      chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(last));
    }
  }
  chunk_size_ = new_size;
  chunk_used_ = 0;
  current_live_ = 0;
}

uint8_t* ByteArena::Allocate(uint64_t size) {
  // More than any address space holds: refused before rounding can wrap.
  if (size > kMostBytes) throw std::bad_alloc();
  const uint64_t room = Rounded(size);
  if (current_ == nullptr || chunk_size_ - chunk_used_ < room) {
    // Chunks double up to the largest size; a longer value gets its own.
    AddChunk(std::max(room, std::min(kLargestChunk, std::max(kFirstChunk, 2 * chunk_size_))));
  }
  uint8_t* at = current_ + chunk_used_;
  chunk_used_ += room;
  used_ += room;
  return at;
}

void ByteArena::Keep(const uint8_t* block, uint64_t room) {
  live_ += room;
  if (InCurrent(block)) {
    current_live_ += room;
  } else {
    chunks_[ChunkOf(block)].live += room;
  }
}

void ByteArena::Drop(const uint8_t* block, uint64_t room) {
  live_ -= room;
  if (InCurrent(block)) {
    current_live_ -= room;
    return;
  }
  const size_t at = ChunkOf(block);
  Chunk& chunk = chunks_[at];
  chunk.live -= room;
  if (chunk.live == 0) {
    used_ -= chunk.size;
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

uint64_t ByteArena::Position(const uint8_t* block) const {
  const Chunk& chunk = chunks_[ChunkOf(block)];
  return (chunk.serial << kOffsetBits) | static_cast<uint64_t>(block - chunk.bytes);
}

void ByteArena::Prepare(uint64_t total) {
  if (total == 0 || (current_ != nullptr && chunk_size_ - chunk_used_ >= total)) return;
  AddChunk(std::max(Rounded(total), kFirstChunk));
  tavrel::FaultInPages(current_, chunk_size_);
}

void ByteArena::Reserve(uint64_t total) {
  if (total != 0) AddChunk(Rounded(total));
}

}  // namespace tavrel_encrypted_index::internal::backing_store
