#include "stores/memory/byte_arena.h"

#include <algorithm>
#include <new>

#include "base/fresh_pages.h"
#include "base/huge_pages.h"

namespace tavrel_encrypted_index::internal::backing_store {

void ByteArena::AddChunk(uint64_t size) {
  chunks_.reserve(chunks_.size() + 1);  // so the push below cannot fail
  void* bytes = nullptr;
  if (size >= tavrel::kHugePageBytes) {
    size = (size + tavrel::kHugePageBytes - 1) & ~(uint64_t{tavrel::kHugePageBytes} - 1);
    bytes = std::aligned_alloc(tavrel::kHugePageBytes, size);
    if (bytes != nullptr) tavrel::AdviseHugePages(bytes, size);
  } else {
    bytes = std::malloc(size);
  }
  if (bytes == nullptr) throw std::bad_alloc();
  chunks_.emplace_back(static_cast<uint8_t*>(bytes));
  used_ += chunk_size_ - chunk_used_;  // the end of the last chunk stays unused
  chunk_size_ = size;
  chunk_used_ = 0;
}

uint8_t* ByteArena::Allocate(uint64_t size) {
  const uint64_t room = Rounded(size);
  if (chunks_.empty() || chunk_size_ - chunk_used_ < room) {
    // Chunks double up to the largest size; a longer value gets its own.
    AddChunk(std::max(room, std::min(kLargestChunk, std::max(kFirstChunk, 2 * chunk_size_))));
  }
  uint8_t* at = chunks_.back().get() + chunk_used_;
  chunk_used_ += room;
  used_ += room;
  return at;
}

void ByteArena::Prepare(uint64_t total) {
  if (total == 0 || (!chunks_.empty() && chunk_size_ - chunk_used_ >= total)) return;
  AddChunk(std::max(Rounded(total), kFirstChunk));
  tavrel::FaultInPages(chunks_.back().get(), chunk_size_);
}

void ByteArena::Reserve(uint64_t total) {
  if (total != 0) AddChunk(Rounded(total));
}

}  // namespace tavrel_encrypted_index::internal::backing_store
