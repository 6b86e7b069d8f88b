// Keyed hashing and encryption: SHA3-256 (FIPS 202, our own code),
// HMAC-SHA3-256, per-item key derivation and AES-256-GCM.
//
// Every encryption draws a fresh random 12-byte IV: GCM loses both secrecy
// and integrity when an IV repeats under one key, and the same key encrypts
// many records. A failed IV draw fails the item; it never falls back to a
// fixed or zero IV.
//
// CipherBlob layout: IV (12) | ciphertext (n) | tag (16), n + 28 bytes.
// No associated data. One cipher input is at most INT_MAX bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_view.h"
#include "base/region_plan.h"
#include "base/work_plan.h"
#include "core/matrix.h"

namespace tavrel {

constexpr size_t kKeySize = 32;
constexpr size_t kIvSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kBlobOverhead = kIvSize + kTagSize;
constexpr size_t kDigestSize = 32;
// The largest input one cipher call takes (OpenSSL lengths are signed ints).
constexpr size_t kMaxCipherInput = 2147483647;

using Digest = std::array<uint8_t, kDigestSize>;

// SHA3-256 of any byte string.
Digest Sha3_256(const uint8_t* data, size_t size);
// Fixed 32-byte input: one padded block on the stack, no allocation.
Digest Sha3_256(const Digest& input);
uint64_t Sha3_256ToU64(const Digest& input);
uint64_t Sha3_256BytesToU64(const uint8_t* data, size_t size);

// First 8 bytes of a digest read big-endian.
uint64_t DigestPrefixU64(const uint8_t* digest);

// HMAC-SHA3-256 with a 32-byte key over [begin, end). Writes 32 bytes to out
// and returns out. Throws std::runtime_error "Failed to compute HMAC hash".
uint8_t* ComputeHmac(uint8_t* out, const uint8_t* key, const uint8_t* begin, const uint8_t* end);

// key i = first 8 bytes (big-endian) of SHA3-256(key || ids[i]).
std::vector<uint64_t> DeriveItemKeys(const std::vector<std::string>& ids, const uint8_t* key);

// Item ciphers: any lengths, in parallel. Failures are collected per item and
// reported after the region ("Error for item " + i + ": " + reason, logged at
// ERROR and written to standard error, in item order), then thrown as one
// std::runtime_error ("Encryption failed for one or more items" /
// "Decryption failed for one or more items"). An input over INT_MAX bytes
// (plaintext, or a blob's ciphertext part) fails its item.
// BatchDecrypt gives an empty plaintext for an empty blob; when it throws, no
// plaintext of the call survives (decrypted items are wiped).
std::vector<std::vector<uint8_t>> BatchEncrypt(const std::vector<std::vector<uint8_t>>& plaintexts,
                                               const uint8_t* key);
std::vector<std::vector<uint8_t>> BatchDecrypt(const std::vector<std::vector<uint8_t>>& blobs,
                                               const uint8_t* key);

// BatchEncrypt of n plaintexts made where they are encrypted: each worker
// has make(i, plaintext) write item i's plaintext into a buffer of its own
// (cleared, reused from item to item, wiped at the end), in parallel with
// the other workers, and seals it into blob i. `bytes` is about the
// plaintexts' total size, which sizes the team with plan.region (by
// default one of regions that take turns with others: batch after batch
// of encryption). `make` must read only what belongs to i; an exception
// from it fails its item. Failures are reported and thrown as by
// BatchEncrypt, after every worker has finished. When plan.beside is
// given, the calling thread runs it inside the region while a thread more
// than the work asks for takes its place, and then joins the encryption
// (on a team of one it runs first), so serial work that does not touch
// what `make` reads overlaps the encryption; its exception is rethrown
// after the region, before any item failure is reported.
// plan.beside_too, when given, runs on a second thread at the same time as
// `beside` when idle CPUs leave room for it, else after `beside` on the
// calling thread (not once `beside` failed), for the same gain.
using PlaintextMaker = std::function<void(uint64_t item, std::vector<uint8_t>& plaintext)>;
std::vector<std::vector<uint8_t>> EncryptEach(uint64_t n, uint64_t bytes, const uint8_t* key,
                                              const PlaintextMaker& make,
                                              const WorkPlan& plan = WorkPlan(RegionPlan::InAPass()));
// EncryptEach into `blobs`, resized to n: each blob is sealed into the room
// it already has where that is enough, so a caller that encrypts batch after
// batch of like records allocates for its first batch only.
void EncryptEachInto(std::vector<std::vector<uint8_t>>& blobs, uint64_t n, uint64_t bytes, const uint8_t* key,
                     const PlaintextMaker& make, const WorkPlan& plan = WorkPlan(RegionPlan::InAPass()));

// BatchDecrypt without a plaintext per item: each worker decrypts its items
// into one scratch buffer of its own and hands item i's plaintext to
// use(i, plaintext, size) right there, in parallel with the other workers;
// the bytes are valid only during that call and are wiped afterwards. Empty
// blobs are skipped (use is not called). `use` must write only what belongs
// to item i; an exception from it fails its item. Failures are reported and
// thrown as by BatchDecrypt, after every worker has finished.
using PlaintextUse = std::function<void(uint64_t item, const uint8_t* plaintext, uint64_t size)>;
void DecryptEach(const std::vector<std::vector<uint8_t>>& blobs, const uint8_t* key, const PlaintextUse& use);
// The same over blobs seen where a store keeps them (BatchViewVariable); a
// view with data nullptr and a size other than 0: std::invalid_argument
// before any work. When plan.beside (and plan.beside_too) is given, the
// calling thread runs it inside the region before it joins the
// decryption, so serial work that does not touch what `use` writes
// overlaps the other workers' decryption (on a team of one it runs first);
// its exception is rethrown after the region, before any item failure is
// reported. plan.region says how the decryption runs: alone (the default,
// one worker per kMinTeamWorkNs of its work, on region.sleeping when given
// and the machine is busy), or RegionPlan::InAPass() for training's passes
// over every record, whose reads take turns with the assignment's and the
// storing's regions (bench/run.sh train-steps).
void DecryptEach(const std::vector<ByteView>& blobs, const uint8_t* key, const PlaintextUse& use,
                 const WorkPlan& plan = WorkPlan());

// DecryptEach over views whose workers hand their plaintexts over a run at
// a time, so the body that takes them runs without a call through a
// function per record: use(run) once per run of consecutive items (at most
// kDecryptRunItems), run.data[r] and run.sizes[r] the plaintext of item
// run.first + r, or null data where that item's blob is empty or failed.
// The bytes are valid only during the call and are wiped afterwards; they
// lie in `room` when given (see PlaintextRunRoom), else in one of the call's
// own. An exception from `use` fails every item of the run that had a
// plaintext ("Out of memory", as an allocation is all a body may fail at).
// Otherwise as DecryptEach. EachPlaintext turns a body of (item, plaintext, size)
// into such a use, the body called directly in the run's loop.
constexpr uint64_t kDecryptRunItems = 64;
struct PlaintextRun {
  uint64_t first = 0;
  uint64_t count = 0;
  const uint8_t* const* data = nullptr;
  const uint64_t* sizes = nullptr;
};
using PlaintextRunUse = std::function<void(const PlaintextRun& run)>;
// Where DecryptRuns' workers decrypt their runs, kept by a caller from call
// to call so that a caller that decrypts like runs again allocates, zeroes
// and frees nothing per call (a cold query's fetch, bench/run.sh
// single-query). Each call wipes every byte it wrote before it returns, so
// between calls the room holds no plaintext; a worker's room of more than
// kMostKeptRunBytes is freed then. Used by one call at a time.
class PlaintextRunRoom {
 public:
  static constexpr uint64_t kMostKeptRunBytes = uint64_t{1} << 20;
  // One worker's bytes, alone on its cache lines.
  struct alignas(64) Worker {
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t size = 0;
    uint64_t written = 0;  // bytes this call wrote, from the start
  };

  PlaintextRunRoom() = default;
  PlaintextRunRoom(const PlaintextRunRoom&) = delete;
  PlaintextRunRoom& operator=(const PlaintextRunRoom&) = delete;
  ~PlaintextRunRoom() { WipeAndTrim(0); }

  // Worker w's room (made for `team` workers, keeping those there are).
  void Size(size_t team);
  Worker& worker(size_t w) { return workers_[w]; }
  size_t team() const { return workers_.size(); }
  // Wipes what was written and frees each worker's room over `most` bytes.
  void WipeAndTrim(uint64_t most) noexcept;
  uint64_t bytes() const;

 private:
  std::vector<Worker> workers_;
};
void DecryptRuns(const std::vector<ByteView>& blobs, const uint8_t* key, const PlaintextRunUse& use,
                 const WorkPlan& plan = WorkPlan(), PlaintextRunRoom* room = nullptr);
template <typename Body>
PlaintextRunUse EachPlaintext(Body body) {
  return [body](const PlaintextRun& run) {
    for (uint64_t r = 0; r < run.count; ++r) {
      if (run.data[r] != nullptr) body(run.first + r, run.data[r], run.sizes[r]);
    }
  };
}

// Row ciphers: every row one blob of cols + 28 bytes (and back). Throw
// std::runtime_error "Failed to encrypt N plaintexts" / "Failed to decrypt N
// ciphertexts" with N the rows that failed; DecryptRows then wipes its output.
// std::invalid_argument, before any work: a matrix whose data does not hold
// rows x cols bytes, rows over INT_MAX bytes of cipher input, and (DecryptRows)
// rows narrower than 28 bytes.
Matrix<uint8_t> EncryptRows(const Matrix<uint8_t>& rows, const uint8_t* key);
Matrix<uint8_t> DecryptRows(const Matrix<uint8_t>& rows, const uint8_t* key);

}  // namespace tavrel
