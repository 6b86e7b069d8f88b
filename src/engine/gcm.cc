/*
 * Seals and opens single blobs under one AES-256-GCM key, laid out as IV, then ciphertext as long
 * as the plaintext, then tag. One OpenSSL context is reused across calls. InitFor loads the key
 * schedule only when the direction changes and otherwise just sets a new IV. Any failure clears
 * the keyed direction, so the next call rekeys from scratch. IVs come from RAND_bytes in blocks
 * sized by the seals still announced; a failed seal zeroes its output and a failed open wipes the
 * plaintext it wrote.
 */
#include "engine/gcm.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tavrel {
namespace {

// Deleter so the fetched cipher is released through EVP_CIPHER_free when the static holder below
// is destroyed at exit.
struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};

// Fetched once per process: an implicit fetch on every init looks the
// algorithm up in the provider store each time.
const EVP_CIPHER* Aes256Gcm() {
  // A function-local static is initialized once, even under concurrent first calls. A failed fetch
  // leaves it null, which SealSteps and OpenSteps report as an initialization failure.
  static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(
      EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  return cipher.get();
}

}  // namespace

// `seals` is how many seals the caller expects to make; it only sizes the IV blocks NextIv draws,
// and zero makes it draw one IV per seal.
GcmContext::GcmContext(const uint8_t* key, uint64_t seals)
    : ctx_(EVP_CIPHER_CTX_new()), cipher_(Aes256Gcm()), key_(key), seals_left_(seals) {}

GcmContext::~GcmContext() { EVP_CIPHER_CTX_free(ctx_); }  // also wipes the key schedule

bool GcmContext::InitFor(Keyed direction, const uint8_t* iv) {
  // Same direction as the last successful init: cipher and key are passed as null, so OpenSSL
  // keeps the loaded key schedule and only takes the new IV.
  const bool rekey = keyed_ != direction;
  const int encrypt = direction == Keyed::kEncrypt ? 1 : 0;
  // Cleared before the init, so a failed init leaves the context unkeyed and the next call passes
  // cipher and key again.
  keyed_ = Keyed::kNone;
  if (EVP_CipherInit_ex(ctx_, rekey ? cipher_ : nullptr, nullptr, rekey ? key_ : nullptr, iv,
                        encrypt) != 1) {
    return false;
  }
  keyed_ = direction;
  return true;
}

const char* GcmContext::Seal(const uint8_t* plaintext, size_t size, uint8_t* out) {
  const char* failure = SealSteps(plaintext, size, out);
  if (failure != nullptr) {
    // A failure may leave the context mid-operation; forgetting the direction forces a full rekey
    // on the next seal or open.
    keyed_ = Keyed::kNone;
    // Zeroed so a failed seal leaves no partial IV, ciphertext or tag for a caller to store.
    std::memset(out, 0, size + kBlobOverhead);
  }
  return failure;
}

const char* GcmContext::SealSteps(const uint8_t* plaintext, size_t size, uint8_t* out) {
  uint8_t* iv = out;
  uint8_t* body = out + kIvSize;
  if (ctx_ == nullptr || cipher_ == nullptr) return "Encryption initialization failed";
  // Never encrypt under a zero or repeated IV.
  const uint8_t* fresh = NextIv();
  if (fresh == nullptr) return "Failed to generate a random IV";
  std::memcpy(iv, fresh, kIvSize);
  if (!InitFor(Keyed::kEncrypt, iv)) return "Encryption initialization failed";
  int out_len = 0;
  if (EVP_EncryptUpdate(ctx_, body, &out_len, plaintext, static_cast<int>(size)) != 1) {
    return "Encryption failed";
  }
  int final_len = 0;
  // GCM adds no padding, so update and final together must yield exactly `size` bytes; anything
  // else is refused.
  if (EVP_EncryptFinal_ex(ctx_, body + out_len, &final_len) != 1 ||
      static_cast<size_t>(out_len) + static_cast<size_t>(final_len) != size) {
    return "Final encryption step failed";
  }
  // The tag goes straight after the ciphertext, at out + kIvSize + size.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), body + size) != 1) {
    return "Failed to retrieve encryption tag";
  }
  return nullptr;
}

// Each RAND_bytes draw fills the last `block` slots of ivs_, so the next IV always sits at slot
// kIvBlock - ivs_ready_. With seals_left_ = 3 and a larger kIvBlock, slots kIvBlock-3 to
// kIvBlock-1 are filled and handed out in that order. Once seals_left_ reaches zero, every later
// seal draws a single IV.
const uint8_t* GcmContext::NextIv() {
  if (ivs_ready_ == 0) {
    const uint64_t block = seals_left_ == 0 ? 1 : std::min(seals_left_, kIvBlock);
    if (RAND_bytes(ivs_ + (kIvBlock - block) * kIvSize, static_cast<int>(block * kIvSize)) != 1) {
      return nullptr;
    }
    ivs_ready_ = block;
  }
  const uint8_t* iv = ivs_ + (kIvBlock - ivs_ready_) * kIvSize;
  --ivs_ready_;
  if (seals_left_ > 0) --seals_left_;
  return iv;
}

const char* GcmContext::Open(const uint8_t* blob, size_t size, uint8_t* plaintext) {
  // The IV and tag around the ciphertext account for kBlobOverhead; the rest is the plaintext's
  // length.
  const size_t text_size = size - kBlobOverhead;
  const char* failure = OpenSteps(blob, text_size, plaintext);
  if (failure != nullptr) {
    keyed_ = Keyed::kNone;
    OPENSSL_cleanse(plaintext, text_size);  // GCM writes plaintext before the tag is checked
  }
  return failure;
}

const char* GcmContext::OpenSteps(const uint8_t* blob, size_t text_size, uint8_t* plaintext) {
  const uint8_t* iv = blob;
  const uint8_t* body = blob + kIvSize;
  uint8_t tag[kTagSize];  // the cipher interface wants a writable tag
  std::memcpy(tag, body + text_size, kTagSize);
  const char* kInitFailed = "Decryption initialization or update failed";
  if (ctx_ == nullptr || cipher_ == nullptr || !InitFor(Keyed::kDecrypt, iv)) return kInitFailed;
  int out_len = 0;
  if (EVP_DecryptUpdate(ctx_, plaintext, &out_len, body, static_cast<int>(text_size)) != 1) {
    return kInitFailed;
  }
  // The expected tag must be set after the update and before the final step, where it is checked.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return kInitFailed;
  }
  int final_len = 0;
  // A result of zero or less means the tag did not match the key, IV and ciphertext.
  if (EVP_DecryptFinal_ex(ctx_, plaintext + out_len, &final_len) <= 0 ||
      static_cast<size_t>(out_len) + static_cast<size_t>(final_len) != text_size) {
    return "Decryption final step failed";
  }
  return nullptr;
}

}  // namespace tavrel
