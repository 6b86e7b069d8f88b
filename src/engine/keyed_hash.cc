// HMAC-SHA3-256 through the crypto library, and the per-item keys.
#include <omp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <exception>
#include <stdexcept>

#include "base/parallel_errors.h"
#include "base/parallel_work.h"
#include "core/logger.h"
#include "engine/crypto.h"
#include "engine/thread_share.h"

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

std::vector<uint64_t> DeriveItemKeys(const std::vector<std::string>& ids, const uint8_t* key) {
  const uint64_t n = ids.size();
  std::vector<uint64_t> keys(n);
  // One SHA3-256 per id; an upsert's ids are split over the team.
  constexpr double kItemKeyNs = 0.3e3;
  const int team = TeamForWork(kItemKeyNs * static_cast<double>(n));
  ParallelErrors errors;
#pragma omp parallel num_threads(team) if (team > 1)
  errors.Run([&] {
      const ThreadShare share = ShareOf(n, omp_get_thread_num(), omp_get_num_threads());
      // key || id in one buffer per thread; the id part is rewritten per id.
      struct KeyedMessage {
        std::vector<uint8_t> bytes;
        ~KeyedMessage() { OPENSSL_cleanse(bytes.data(), kKeySize); }
      } keyed{std::vector<uint8_t>(key, key + kKeySize)};
      std::vector<uint8_t>& message = keyed.bytes;
      for (uint64_t i = share.begin; i < share.end; ++i) {
        message.resize(kKeySize);
        message.insert(message.end(), ids[i].begin(), ids[i].end());
        keys[i] = Sha3_256BytesToU64(message.data(), message.size());
      }
  });
  errors.RethrowIfAny();
  return keys;
}

}  // namespace tavrel
