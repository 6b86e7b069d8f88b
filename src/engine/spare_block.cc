// SpareBlock: a payload block reused while nothing else holds it.
#include "engine/spare_block.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "base/huge_pages.h"

namespace tavrel {

SpareBlock::~SpareBlock() {
  // A block still held elsewhere is its holder's to free.
  if (kept_ && kept_.use_count() == 1) OPENSSL_cleanse(kept_.get(), kept_bytes_);
}

std::shared_ptr<uint8_t> SpareBlock::Take(uint64_t bytes) {
  // use_count() 1: only this object holds the block, and only its caller
  // could hand it out again.
  if (kept_ && kept_.use_count() == 1 && kept_bytes_ >= bytes) return kept_;
  const uint64_t wanted = std::max<uint64_t>(bytes, 1);
  if (wanted > kMostKeptBytes) {
    // Used once: exactly the size asked for.
    std::shared_ptr<uint8_t> block(new uint8_t[wanted], std::default_delete<uint8_t[]>());
    AdviseHugePages(block.get(), wanted);
    return block;
  }
  // A quarter more than asked, in whole huge pages, so that fetches of
  // similar size keep reusing one block.
  const uint64_t pages = (wanted + wanted / 4 + kHugePageBytes - 1) / kHugePageBytes;
  const uint64_t size = std::min(kMostKeptBytes, pages * kHugePageBytes);
  void* memory = std::aligned_alloc(kHugePageBytes, size);
  if (memory == nullptr) throw std::bad_alloc();
  std::shared_ptr<uint8_t> block(static_cast<uint8_t*>(memory), [](uint8_t* p) { std::free(p); });
  AdviseHugePages(block.get(), size);
  if (kept_ && kept_.use_count() == 1) OPENSSL_cleanse(kept_.get(), kept_bytes_);
  kept_ = block;
  kept_bytes_ = size;
  return block;
}

}  // namespace tavrel
