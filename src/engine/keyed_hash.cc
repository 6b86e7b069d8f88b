// HMAC-SHA3-256 through the crypto library, and the per-item keys.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "core/logger.h"
#include "engine/crypto.h"

namespace tavrel {

uint8_t* ComputeHmac(uint8_t* out, const uint8_t* key, const uint8_t* begin, const uint8_t* end) {
  static const uint8_t kNothing = 0;  // a valid pointer for an empty message
  const size_t size = begin == end ? 0 : static_cast<size_t>(end - begin);
  unsigned int out_size = 0;
  if (HMAC(EVP_sha3_256(), key, static_cast<int>(kKeySize), size == 0 ? &kNothing : begin, size,
           out, &out_size) == nullptr ||
      out_size != kDigestSize) {
    const char* message = "Failed to compute HMAC hash";
    EngineLogger().Error(message);
    throw std::runtime_error(message);
  }
  return out;
}

std::vector<uint64_t> DeriveItemKeys(const std::vector<std::string>& ids, const uint8_t* key) {
  std::vector<uint64_t> keys;
  keys.reserve(ids.size());
  // key || id in one buffer; the id part is rewritten per id.
  struct KeyedMessage {
    std::vector<uint8_t> bytes;
    ~KeyedMessage() { OPENSSL_cleanse(bytes.data(), kKeySize); }
  } keyed{std::vector<uint8_t>(key, key + kKeySize)};
  std::vector<uint8_t>& message = keyed.bytes;
  for (const std::string& id : ids) {
    message.resize(kKeySize);
    message.insert(message.end(), id.begin(), id.end());
    keys.push_back(Sha3_256BytesToU64(message.data(), message.size()));
  }
  return keys;
}

}  // namespace tavrel
