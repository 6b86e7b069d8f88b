// GcmOpener: opens AES-256-GCM CipherBlobs (12-byte IV, no associated data,
// 16-byte tag) with the CPU's AES and carry-less multiply instructions.
// A cold query opens thousands of ~540-byte records, and through the cipher
// library each one paid the library's per-call machinery (IV set-up, tag
// parameters, a separate final step) on top of the cipher itself; here the
// key schedule and the hash key's powers are made once, and a blob costs
// its blocks (bench/run.sh crypto). Sealing the same way, under an IV the
// caller draws, spares an upsert's store batches the same machinery.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel {

// Whether this CPU has the instructions GcmOpener needs.
bool GcmOpenerSupported();

class GcmOpener {
 public:
  // The kernels: 16-byte registers (AES-NI, PCLMULQDQ), or 64-byte ones
  // (VAES, VPCLMULQDQ, AVX-512), which cipher and hash four blocks an
  // instruction.
  enum class Width { k16, k64 };
  // The widest kernel this CPU runs; only where GcmOpenerSupported().
  static Width Widest();

  // Schedules the 32-byte key for the kernel of `width`, which this CPU
  // must run.
  explicit GcmOpener(const uint8_t* key, Width width = Widest());
  ~GcmOpener();  // wipes the key schedule and the hash key's powers
  GcmOpener(const GcmOpener&) = delete;
  GcmOpener& operator=(const GcmOpener&) = delete;

  // Decrypts the blob whose ciphertext part is text_size bytes (blob: IV,
  // ciphertext, tag) into plaintext (text_size bytes) and checks its tag.
  // False, with the plaintext wiped, when the tag does not verify.
  bool Open(const uint8_t* blob, size_t text_size, uint8_t* plaintext) const;

  // Encrypts size bytes of plaintext under the 12-byte iv into blob, which
  // holds 12 + size + 16 bytes: the IV, the ciphertext, the tag. The same
  // bytes as the library seals for that IV.
  void Seal(const uint8_t* iv, const uint8_t* plaintext, size_t size, uint8_t* blob) const;

  static constexpr int kRounds = 14;
  // Blocks hashed per reduction by the wide kernel: H^1 .. H^kHashPowers
  // are kept.
  static constexpr size_t kHashPowers = 16;

 private:
  Width width_;
  alignas(64) uint8_t round_keys_[(kRounds + 1) * 16];
  alignas(64) uint8_t hash_powers_[kHashPowers * 16];  // byte-reversed, H^kHashPowers first, H^1 last
};

}  // namespace tavrel
