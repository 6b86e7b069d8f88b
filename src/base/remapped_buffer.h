// RemappedBuffer: zero-filled anonymous memory that grows where it lies.
//
// Growing remaps the pages already written instead of copying them into a
// fresh buffer, so only the added bytes are new to the process: on a system
// that zeroes new pages slowly, doubling a large table then costs half the
// fresh memory a copy would, and the old and new buffers are never held at
// once. The memory is advised onto huge pages.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "base/huge_pages.h"

namespace tavrel {

class RemappedBuffer {
 public:
  RemappedBuffer() = default;
  ~RemappedBuffer() { Release(); }
  RemappedBuffer(RemappedBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  RemappedBuffer& operator=(RemappedBuffer&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  RemappedBuffer(const RemappedBuffer&) = delete;
  RemappedBuffer& operator=(const RemappedBuffer&) = delete;

  // Grows to at least `bytes` (never shrinks); the bytes added read as zero
  // and the data may move. Throws std::bad_alloc, leaving the buffer as it
  // was.
  void Grow(size_t bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = (bytes + page - 1) / page * page;
    if (size <= size_) return;
    // Huge pages back only aligned 2 MiB ranges, and remapping them to an
    // unaligned place splits them: a large buffer starts on a huge page,
    // cut from an address range reserved that much larger.
    const size_t align = size >= kHugePageBytes ? kHugePageBytes : page;
    const size_t reserved = size + align - page;
    void* const range = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t range_start = reinterpret_cast<uintptr_t>(range);
    const uintptr_t start = (range_start + align - 1) & ~uintptr_t{align - 1};
    void* const at = reinterpret_cast<void*>(start);
    void* const data =
        data_ == nullptr
            ? mmap(at, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)
            : mremap(data_, size_, size, MREMAP_MAYMOVE | MREMAP_FIXED, at);
    if (data == MAP_FAILED) {  // the old pages stay where they were
      munmap(range, reserved);
      throw std::bad_alloc();
    }
    // The reserved range's ends around the buffer.
    if (start > range_start) munmap(range, start - range_start);
    const uintptr_t end = start + size;
    if (range_start + reserved > end) munmap(reinterpret_cast<void*>(end), range_start + reserved - end);
    data_ = data;
    size_ = size;
    AdviseHugePages(data_, size_);
  }

  void* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void Release() noexcept {
    if (data_ != nullptr) munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tavrel
