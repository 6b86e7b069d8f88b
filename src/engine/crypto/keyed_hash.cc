// HMAC-SHA3-256 through the crypto library, and the per-item keys.
#include <omp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <exception>
#include <stdexcept>

#include "base/fresh_pages.h"
#include "base/parallel_errors.h"
#include "base/parallel_work.h"
#include "core/logger.h"
#include "engine/crypto/crypto.h"
#include "engine/crypto/keccak.h"
#include "engine/thread_share.h"
#include "engine/work_costs.h"

namespace tavrel {

uint8_t* ComputeHmac(uint8_t* out, const uint8_t* key, const uint8_t* begin, const uint8_t* end) {
  static const uint8_t kNothing = 0;  // a valid pointer for an empty message
  const size_t size = begin == end ? 0 : static_cast<size_t>(end - begin);
  unsigned int out_size = 0;
  if (HMAC(EVP_sha3_256(), key, static_cast<int>(kKeySize), size == 0 ? &kNothing : begin, size,
           out, &out_size) == nullptr ||
      out_size != kDigestSize) {
    LogAndThrow("Failed to compute HMAC hash");
  }
  return out;
}

namespace {

// Hashes key || id for a thread's ids eight at a time: each message is
// padded into the group of messages with as many rate blocks, and a full
// group goes through the 8-lane hash; ids too long for any group, and the
// groups' remainders at the end, are hashed one at a time. The buffers hold
// the key and are wiped when the thread is done.
class ItemKeyHasher {
 public:
  ItemKeyHasher(const uint8_t* key, uint64_t* keys) : key_(key), keys_(keys) {
    for (size_t b = 1; b <= kGroupedBlocks; ++b) groups_[b - 1].lanes.resize(8 * b * kSha3RateLanes);
  }
  ~ItemKeyHasher() {
    for (Group& group : groups_) OPENSSL_cleanse(group.lanes.data(), group.lanes.size() * sizeof(uint64_t));
    OPENSSL_cleanse(long_message_.data(), long_message_.size());
  }
  ItemKeyHasher(const ItemKeyHasher&) = delete;
  ItemKeyHasher& operator=(const ItemKeyHasher&) = delete;

  void Add(uint64_t item, const std::string& id) {
    const size_t size = kKeySize + id.size();
    const size_t blocks = size / kSha3RateBytes + 1;  // the padding takes at least one byte
    if (blocks > kGroupedBlocks) {
      long_message_.assign(key_, key_ + kKeySize);
      long_message_.insert(long_message_.end(), id.begin(), id.end());
      keys_[item] = Sha3_256BytesToU64(long_message_.data(), long_message_.size());
      return;
    }
    Group& group = groups_[blocks - 1];
    uint64_t* lanes = group.lanes.data() + group.count * blocks * kSha3RateLanes;
    Pad(lanes, blocks, id);
    group.items[group.count++] = item;
    if (group.count == 8) {
      uint64_t first[8];
      Sha3_256FirstLanes8(group.lanes.data(), blocks, first);
      for (size_t k = 0; k < 8; ++k) keys_[group.items[k]] = LanePrefixU64(first[k]);
      group.count = 0;
    }
  }

  // Hashes what the groups still hold.
  void Finish() {
    for (size_t b = 1; b <= kGroupedBlocks; ++b) {
      Group& group = groups_[b - 1];
      for (size_t k = 0; k < group.count; ++k) {
        keys_[group.items[k]] = LanePrefixU64(Sha3_256FirstLane(group.lanes.data() + k * b * kSha3RateLanes, b));
      }
      group.count = 0;
    }
  }

 private:
  // Ids up to (kGroupedBlocks * kSha3RateBytes - kKeySize - 1) bytes long
  // go through the groups.
  static constexpr size_t kGroupedBlocks = 4;

  struct Group {
    std::vector<uint64_t> lanes;  // eight padded messages
    uint64_t items[8];
    size_t count = 0;
  };

  // key || id padded to `blocks` rate blocks (domain byte 0x06 after the
  // message, 0x80 in the last byte), as lanes.
  void Pad(uint64_t* lanes, size_t blocks, const std::string& id) const {
    const size_t bytes = blocks * kSha3RateBytes;
    uint8_t* out = reinterpret_cast<uint8_t*>(lanes);
    std::memset(out, 0, bytes);
    std::memcpy(out, key_, kKeySize);
    if (!id.empty()) std::memcpy(out + kKeySize, id.data(), id.size());
    out[kKeySize + id.size()] ^= 0x06;
    out[bytes - 1] ^= 0x80;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (size_t j = 0; j < blocks * kSha3RateLanes; ++j) lanes[j] = LoadLe64(out + 8 * j);
#endif
  }

  const uint8_t* key_;
  uint64_t* keys_;
  Group groups_[kGroupedBlocks];
  std::vector<uint8_t> long_message_;
};

}  // namespace

std::vector<uint64_t> DeriveItemKeys(const std::vector<std::string>& ids, const uint8_t* key) {
  const uint64_t n = ids.size();
  std::vector<uint64_t> keys;
  ResizeFresh(keys, n);
  // One SHA3-256 per id, eight side by side; an upsert's ids are split over
  // the team.
  const int team = TeamForWork(kItemKeyNs * static_cast<double>(n));
  ParallelErrors errors;
#pragma omp parallel num_threads(team) if (team > 1)
  errors.Run([&] {
      const ThreadShare share = ShareOf(n, omp_get_thread_num(), omp_get_num_threads());
      ItemKeyHasher hasher(key, keys.data());
      for (uint64_t i = share.begin; i < share.end; ++i) hasher.Add(i, ids[i]);
      hasher.Finish();
  });
  errors.RethrowIfAny();
  return keys;
}

}  // namespace tavrel
