// AES-256-GCM on single CipherBlobs, for the batch and row ciphers. One
// object serves one thread: it owns one cipher context and schedules the key
// once, then hands the cipher only the IV, data and tag per blob (the key
// schedule and GCM hash key cost as much as a short record).
#pragma once

#include <openssl/evp.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/crypto/crypto.h"
#include "engine/crypto/gcm_entry_points.h"
#include "engine/crypto/gcm_opener.h"

namespace tavrel {

// Which calls a context makes: the implementation's own entry points where
// the library offers them (kDirect, else it falls back to kGeneric), or the
// library's generic cipher interface (kGeneric). kDirect seals and opens
// blobs through GcmOpener (engine/crypto/gcm_opener.h) where the CPU has its
// instructions; kDirectLibrary does both through the entry points too. All
// give the same bytes.
enum class GcmCalls { kDirect, kDirectLibrary, kGeneric };

class GcmContext {
 public:
  // The key is the caller's and must outlive this object. `seals` is how many
  // blobs this object will encrypt, so that IVs are drawn no more than needed.
  GcmContext(const uint8_t* key, uint64_t seals, GcmCalls calls = GcmCalls::kDirect);
  ~GcmContext();  // frees the contexts, which wipe the key schedule
  GcmContext(const GcmContext&) = delete;
  GcmContext& operator=(const GcmContext&) = delete;

  // False when no cipher context could be created; every call then fails.
  // A context that seals and opens through GcmOpener never makes the
  // library's context.
  bool HasContext() const { return HasLibraryContext() || (own_opening_ && !library_made_); }
  // Whether the context calls the implementation's own entry points (false
  // until it made the library's context).
  bool Direct() const { return direct_ctx_ != nullptr; }
  // Whether blobs are sealed and opened through GcmOpener.
  bool OwnOpening() const { return own_opening_; }

  // Encrypts size bytes (size <= kMaxCipherInput) into out, which holds
  // size + kBlobOverhead bytes: a fresh random IV, the ciphertext, the tag.
  // Returns nullptr on success, else the reason; out is then zeroed.
  const char* Seal(const uint8_t* plaintext, size_t size, uint8_t* out);

  // Decrypts a blob of size >= kBlobOverhead bytes (ciphertext part at most
  // kMaxCipherInput) into plaintext, which holds size - kBlobOverhead bytes.
  // Returns nullptr when the tag verifies, else the reason; plaintext is then
  // wiped, as GCM writes it before the tag is checked.
  const char* Open(const uint8_t* blob, size_t size, uint8_t* plaintext);

 private:
  // Direction the key is scheduled for; a failure or a change of direction
  // forces a full re-initialisation.
  enum class Keyed { kNone, kEncrypt, kDecrypt };

  // The steps of one blob, each through the calls this context makes.
  // Initialises for one blob; schedules the key only when needed.
  bool InitFor(Keyed direction, const uint8_t* iv);
  // Ciphers all size bytes of in into out.
  bool Update(uint8_t* out, const uint8_t* in, size_t size);
  // Ends the blob; when decrypting, checks the tag.
  bool Finish(uint8_t* out);
  // Hands the expected tag in when decrypting, takes the tag out when
  // encrypting.
  bool ExchangeTag(uint8_t* tag);

  // Makes the library's context (through the entry points unless the calls
  // are generic or they are missing); false when none could be made.
  bool MakeLibraryContext();
  bool HasLibraryContext() const { return ctx_ != nullptr || direct_ctx_ != nullptr; }

  const char* SealSteps(const uint8_t* plaintext, size_t size, uint8_t* out);
  const char* OpenSteps(const uint8_t* blob, size_t text_size, uint8_t* plaintext);
  // The next unused random IV, or nullptr when the generator fails.
  const uint8_t* NextIv();

  // GcmOpener for this key, made at first use.
  const GcmOpener& Opener();

  // Made at the first Seal or Open when own_opening_.
  std::optional<GcmOpener> opener_;
  bool own_opening_ = false;
  GcmCalls calls_;
  bool library_made_ = false;
  const GcmEntryPoints* entry_ = nullptr;  // set with direct_ctx_
  void* direct_ctx_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;  // when the calls are generic
  const EVP_CIPHER* cipher_;
  const uint8_t* key_;
  Keyed keyed_ = Keyed::kNone;

  // One draw from the random generator costs about as much as sealing a
  // short record, so IVs are drawn in blocks; each is handed out once. The
  // pool lives for one call, so no drawn IV outlives it (or a fork).
  static constexpr uint64_t kIvBlock = 64;
  uint8_t ivs_[kIvBlock * kIvSize];
  uint64_t ivs_ready_ = 0;  // drawn, not handed out: ivs_[kIvBlock - ivs_ready_ ..]
  uint64_t seals_left_;
};

}  // namespace tavrel
