/*
 * Seals and opens single AES-256-GCM blobs for one thread, either through GcmOpener (when
 * own_opening_) or through a library context made lazily, which calls the provider's entry points
 * directly or falls back to the EVP interface. Per blob the library path runs InitFor, then
 * ExchangeTag before Update when opening, Update, Finish, and ExchangeTag after Finish when
 * sealing. keyed_ records which direction the key is scheduled for, so runs of blobs in one
 * direction load only a new IV. IVs come from a pooled random block that NextIv hands out one at a
 * time.
 */
#include "engine/crypto/gcm.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace tavrel {

GcmContext::GcmContext(const uint8_t* key, uint64_t seals, GcmCalls calls)
    : own_opening_(calls == GcmCalls::kDirect && GcmOpenerSupported()),
      calls_(calls),
      cipher_(Aes256Gcm()),
      key_(key),
      seals_left_(seals) {
  // A context that seals and opens through GcmOpener never calls the
  // library: making and freeing the library's context would cost a cold
  // query's every worker an allocation (bench/run.sh single-query).
  if (!own_opening_) MakeLibraryContext();
}

// library_made_ is set before any attempt, so a failed attempt is not retried by SealSteps. If the
// entry points are missing or their newctx fails, it falls back to an EVP context; kGeneric goes
// straight there.
bool GcmContext::MakeLibraryContext() {
  library_made_ = true;
  if (calls_ != GcmCalls::kGeneric && cipher_ != nullptr) {
    entry_ = Aes256GcmEntryPoints();
    if (entry_ != nullptr) direct_ctx_ = entry_->newctx(entry_->provider_context);
    if (direct_ctx_ != nullptr) return true;
  }
  ctx_ = EVP_CIPHER_CTX_new();
  return ctx_ != nullptr;
}

GcmContext::~GcmContext() {
  if (direct_ctx_ != nullptr) entry_->freectx(direct_ctx_);
  EVP_CIPHER_CTX_free(ctx_);
}

// keyed_ is cleared before the init, so a failed init forces the next blob to schedule the key
// again. In the same direction, the key is null with length 0 and the EVP cipher is null, which
// loads only the IV.
bool GcmContext::InitFor(Keyed direction, const uint8_t* iv) {
  const bool rekey = keyed_ != direction;
  const bool encrypt = direction == Keyed::kEncrypt;
  keyed_ = Keyed::kNone;
  const uint8_t* key = rekey ? key_ : nullptr;
  bool ok = false;
  if (direct_ctx_ != nullptr) {
    const auto init = encrypt ? entry_->encrypt_init : entry_->decrypt_init;
    ok = init(direct_ctx_, key, rekey ? kKeySize : 0, iv, kIvSize, nullptr) == 1;
  } else {
    ok = ctx_ != nullptr && cipher_ != nullptr &&
         EVP_CipherInit_ex(ctx_, rekey ? cipher_ : nullptr, nullptr, key, iv, encrypt ? 1 : 0) == 1;
  }
  if (ok) keyed_ = direction;
  return ok;
}

// A short write counts as failure. The EVP path narrows size to int, so callers keep it within
// kMaxCipherInput.
bool GcmContext::Update(uint8_t* out, const uint8_t* in, size_t size) {
  if (direct_ctx_ != nullptr) {
    size_t written = 0;
    return entry_->update(direct_ctx_, out, &written, size, in, size) == 1 && written == size;
  }
  int written = 0;
  return EVP_CipherUpdate(ctx_, out, &written, in, static_cast<int>(size)) == 1 &&
         static_cast<size_t>(written) == size;
}

// GCM has no padding, so the final step must write nothing. When opening, this is where a wrong
// tag fails.
bool GcmContext::Finish(uint8_t* out) {
  if (direct_ctx_ != nullptr) {
    size_t written = 0;
    return entry_->final(direct_ctx_, out, &written, 0) == 1 && written == 0;
  }
  int written = 0;
  return EVP_CipherFinal_ex(ctx_, out, &written) == 1 && written == 0;
}

// Reads the direction from keyed_, so it only works after a successful InitFor.
bool GcmContext::ExchangeTag(uint8_t* tag) {
  const bool expected = keyed_ == Keyed::kDecrypt;
  if (direct_ctx_ != nullptr) {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                           OSSL_PARAM_construct_end()};
    return (expected ? entry_->set_ctx_params(direct_ctx_, params) : entry_->get_ctx_params(direct_ctx_, params)) == 1;
  }
  return EVP_CIPHER_CTX_ctrl(ctx_, expected ? EVP_CTRL_GCM_SET_TAG : EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                             tag) == 1;
}

// On failure, the next seal rekeys from scratch, and the whole blob, IV included, is zeroed.
const char* GcmContext::Seal(const uint8_t* plaintext, size_t size, uint8_t* out) {
  const char* failure = SealSteps(plaintext, size, out);
  if (failure != nullptr) {
    keyed_ = Keyed::kNone;
    std::memset(out, 0, size + kBlobOverhead);
  }
  return failure;
}

const char* GcmContext::SealSteps(const uint8_t* plaintext, size_t size, uint8_t* out) {
  uint8_t* iv = out;
  uint8_t* body = out + kIvSize;
  if (own_opening_) {
    const uint8_t* fresh = NextIv();
    if (fresh == nullptr) return "Failed to generate a random IV";
    Opener().Seal(fresh, plaintext, size, out);
    return nullptr;
  }
  if (!library_made_) MakeLibraryContext();
  if (!HasLibraryContext() || cipher_ == nullptr) return "Encryption initialization failed";
  // Never encrypt under a zero or repeated IV.
  const uint8_t* fresh = NextIv();
  if (fresh == nullptr) return "Failed to generate a random IV";
  std::memcpy(iv, fresh, kIvSize);
  if (!InitFor(Keyed::kEncrypt, iv)) return "Encryption initialization failed";
  if (!Update(body, plaintext, size)) return "Encryption failed";
  if (!Finish(body + size)) return "Final encryption step failed";
  if (!ExchangeTag(body + size)) return "Failed to retrieve encryption tag";
  return nullptr;
}

const GcmOpener& GcmContext::Opener() {
  if (!opener_) opener_.emplace(key_);
  return *opener_;
}

// Example with seals = 100: the first draw fills all 64 slots, and the next refill draws 36 into
// the last 36 slots. The next IV therefore always sits at kIvBlock - ivs_ready_. With seals_left_
// at 0, each draw takes a single IV.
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

// size must be at least kBlobOverhead, or text_size wraps around.
const char* GcmContext::Open(const uint8_t* blob, size_t size, uint8_t* plaintext) {
  const size_t text_size = size - kBlobOverhead;
  const char* failure = OpenSteps(blob, text_size, plaintext);
  if (failure != nullptr) {
    keyed_ = Keyed::kNone;
    OPENSSL_cleanse(plaintext, text_size);  // GCM writes plaintext before the tag is checked
  }
  return failure;
}

const char* GcmContext::OpenSteps(const uint8_t* blob, size_t text_size, uint8_t* plaintext) {
  if (own_opening_) {
    return Opener().Open(blob, text_size, plaintext) ? nullptr : "Decryption final step failed";
  }
  const uint8_t* iv = blob;
  const uint8_t* body = blob + kIvSize;
  // The blob is const, so the expected tag is copied before it is handed in.
  uint8_t tag[kTagSize];  // the cipher interfaces want a writable tag
  std::memcpy(tag, body + text_size, kTagSize);
  const char* kInitFailed = "Decryption initialization or update failed";
  if (!HasLibraryContext() || cipher_ == nullptr || !InitFor(Keyed::kDecrypt, iv)) return kInitFailed;
  // The expected tag goes in before the data: the implementation takes it
  // only while it is set for decryption.
  if (!ExchangeTag(tag) || !Update(plaintext, body, text_size)) return kInitFailed;
  if (!Finish(plaintext + text_size)) return "Decryption final step failed";
  return nullptr;
}

}  // namespace tavrel
