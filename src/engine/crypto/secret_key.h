// A 32-byte key that wipes itself (OPENSSL_cleanse) when destroyed, on every
// path: normal destruction and the unwinding of a failed constructor alike.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstdint>

#include "engine/crypto/crypto.h"

namespace tavrel {

class SecretKey {
 public:
  SecretKey() = default;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey() { Wipe(); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return kKeySize; }
  void Wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

 private:
  std::array<uint8_t, kKeySize> bytes_{};
};

}  // namespace tavrel
