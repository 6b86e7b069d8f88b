// BatchEncrypt / BatchDecrypt: one CipherBlob per byte string, items split
// over the OpenMP team, one cipher context per thread.
#include <omp.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/parallel_errors.h"
#include "base/parallel_work.h"
#include "core/logger.h"
#include "engine/crypto/crypto.h"
#include "engine/crypto/gcm.h"
#include "engine/thread_share.h"
#include "engine/work_costs.h"

namespace tavrel {
namespace {

// Per-item failure texts are static, so recording one inside the parallel
// region can neither allocate nor throw.
constexpr const char* kEncryptContextFailed =
    "Failed to create encryption context in at least one thread";
constexpr const char* kDecryptContextFailed = "Failed to create EVP_CIPHER_CTX";
constexpr const char* kBlobTooShort = "Failed to decrypt";
constexpr const char* kPlaintextTooLong =
    "Plaintext exceeds the largest cipher input of 2147483647 bytes";
constexpr const char* kCiphertextTooLong =
    "Ciphertext exceeds the largest cipher input of 2147483647 bytes";
constexpr const char* kOutOfMemory = "Out of memory";

void LogQuietly(const char* message) {
  try {
    EngineLogger().Error(message);
  } catch (...) {
  }
}

// How the encryption and the decryption frame differ.
struct Direction {
  bool seals;                   // draws IVs
  const char* context_failure;  // text for the items of a thread without a context
  bool log_context_failure;     // whether that text is logged from the worker
};

constexpr Direction kEncrypt = {true, kEncryptContextFailed, false};
constexpr Direction kDecrypt = {false, kDecryptContextFailed, true};

// A worker's plaintext buffer, alone on its cache lines: building a record
// writes the vector's own fields at every append, and buffers side by side
// would have the workers of a storage batch take those lines from each other
// (bench/run.sh crypto and upsert).
struct alignas(64) WorkerBuffer {
  std::vector<uint8_t> bytes;
};

// Items a worker claims at a time. Decrypting: 64 records, a chunk short
// enough that a worker left waiting for a core holds back little (the
// per-record cost is in bench/run.sh crypto). Sealing beside
// other work: 256 records, so the threads that join once their own work is
// done still find chunks to take.
constexpr uint64_t kDecryptChunk = 64;
constexpr uint64_t kSealChunk = 256;

// A caller's serial work run inside a cipher region, its exception kept
// for after the region: one piece for the first thread, and optionally one
// more that a second thread runs at the same time (the first thread runs
// it after its own on a team of one). (A region opened inside another one
// runs on one thread, so work beside a region must share it.)
class BesideWork {
 public:
  explicit BesideWork(const std::function<void()>& work) : work_(work) {}
  BesideWork(const std::function<void()>& work, const std::function<void()>& more) : work_(work), more_(&more) {}
  bool given() const { return static_cast<bool>(work_) || HasMore(); }
  // Threads the pieces take when the team has room for them.
  int threads() const { return (work_ ? 1 : 0) + (HasMore() ? 1 : 0); }
  void Run() noexcept { RunFor(0, false); }
  // The pieces of thread `thread`: with `apart`, the second piece runs on
  // thread 1, else after the first one on thread 0.
  void RunFor(int thread, bool apart) noexcept {
    if (thread == 0) {
      if (work_) errors_.Run(work_);
      if (!apart && HasMore() && !errors_.Failed()) errors_.Run(*more_);
    } else if (thread == 1 && apart && HasMore()) {
      errors_.Run(*more_);
    }
  }
  void RethrowIfFailed() { errors_.RethrowIfAny(); }

 private:
  bool HasMore() const { return more_ != nullptr && static_cast<bool>(*more_); }

  const std::function<void()>& work_;
  const std::function<void()>* more_ = nullptr;
  ParallelErrors errors_;
};

// Runs item(gcm, i) for i in [0, n) on the team, skipping items for which
// skip(i) holds, each thread with its own context. item returns nullptr or
// its failure text, which lands in errors[i] and is logged from the worker.
// Returns whether any item failed. The region's first threads run `beside`
// (when given) before anything else. `bytes` is the input's total size,
// which sizes the team with `region`. Encryption alone splits the items
// statically (each thread draws IVs for its share); beside other work, and
// when decrypting, threads take chunks as they come free, so a thread busy
// beside, or left waiting for a core, holds back one chunk, not a share.
// The team gains a thread for each piece of work beside the encryption.
template <typename Item, typename Skip>
bool RunItems(uint64_t n, uint64_t bytes, const uint8_t* key, const Direction& direction,
              std::vector<const char*>& errors, Item item, Skip skip, BesideWork* beside,
              const RegionPlan& region) {
  std::atomic<bool> failed{false};
  const auto run = [&](GcmContext& gcm, uint64_t i, int worker) {
    if (skip(i)) return;
    const char* failure = nullptr;
    bool log = true;
    if (!gcm.HasContext()) {
      failure = direction.context_failure;
      log = direction.log_context_failure;
    } else {
      try {
        failure = item(gcm, i, worker);
      } catch (...) {
        failure = kOutOfMemory;  // an item only allocates
      }
    }
    if (failure != nullptr) {
      errors[i] = failure;
      failed.store(true, std::memory_order_relaxed);
      if (log) LogQuietly(failure);
    }
  };
  const bool with_beside = beside != nullptr && beside->given();
  const double work_ns = (direction.seals ? SealWorkNs(n, bytes) : OpenWorkNs(n, bytes)) +
                        region.added_ns_per_item * static_cast<double>(n);
  // Encryption comes batch after batch (adds, training's move) and spreads
  // wide; work beside it wakes a thread anyway, so a storage batch's
  // encryption then takes the idle CPUs its work is worth. Every decryption
  // spread as wide slows training (bench/run.sh train), so only training's
  // passes over every record ask to; the rest keep one worker per
  // kMinTeamWorkNs.
  if (!direction.seals) {
    // Chunks taken as workers ask, so a worker the system leaves waiting
    // for a core holds back one chunk, not a share.
    const uint64_t chunks = (n + kDecryptChunk - 1) / kDecryptChunk;
    std::atomic<uint64_t> next_chunk{0};
    const auto part = [&](int worker) {
      if (with_beside && worker == 0) beside->Run();
      GcmContext gcm(key, 0);
      for (uint64_t c = next_chunk++; c < chunks; c = next_chunk++) {
        const uint64_t end = std::min(n, (c + 1) * kDecryptChunk);
        for (uint64_t i = c * kDecryptChunk; i < end; ++i) run(gcm, i, worker);
      }
    };
    RunClaimingParts(work_ns, region, part);
    return failed.load();
  }
  if (with_beside) {
    // Chunks taken as threads come free, so the threads that work beside
    // join the encryption once their work is done, and a storage batch's
    // encryption ends when the slower of the two ends.
    // The second piece beside takes a thread of its own only when idle CPUs
    // leave room for more than one sealer: on a busy machine a region that
    // waits for one more thread waits for a core (bench/run.sh train).
    // Sealing worth less than waking a worker to share it (a small upsert's
    // few records) wakes no one: the calling thread runs the work beside
    // first, as on a team of one, rather than wait for a thread to get a
    // core (bench/run.sh upsert --small).
    const int sealers = TeamForWorkOnIdleCpusOnly(work_ns);
    const bool apart = sealers >= 2 && beside->threads() == 2;
    const bool alone = sealers == 1 && work_ns < kClaimedWorkerNs;
    const int team = alone ? 1 : std::min(omp_get_max_threads(), sealers + (apart ? 2 : 1));
    const uint64_t chunks = (n + kSealChunk - 1) / kSealChunk;
    std::atomic<uint64_t> next_chunk{0};
#pragma omp parallel num_threads(team) if (team > 1)
    {
      const int thread = omp_get_thread_num();
      beside->RunFor(thread, apart && omp_get_num_threads() >= 2);
      uint64_t c = next_chunk++;
      if (c < chunks) {
        GcmContext gcm(key, n - std::min(n, c * kSealChunk));
        for (; c < chunks; c = next_chunk++) {
          const uint64_t end = std::min(n, (c + 1) * kSealChunk);
          for (uint64_t i = c * kSealChunk; i < end; ++i) run(gcm, i, thread);
        }
      }
    }
    return failed.load();
  }
  const int team = TeamForWork(work_ns, region.per_worker_ns);
#pragma omp parallel num_threads(team) if (team > 1)
  {
    const int thread = omp_get_thread_num();
    const ThreadShare share = ShareOf(n, thread, omp_get_num_threads());
    if (share.begin < share.end) {
      GcmContext gcm(key, share.end - share.begin);
      for (uint64_t i = share.begin; i < share.end; ++i) run(gcm, i, thread);
    }
  }
  return failed.load();
}

// Seals one plaintext into `blob` (in the room it has, when that is
// enough), which is left empty on failure.
const char* SealInto(GcmContext& gcm, const std::vector<uint8_t>& plaintext, std::vector<uint8_t>& blob) {
  blob.clear();
  if (plaintext.size() > kMaxCipherInput) return kPlaintextTooLong;
  blob.resize(plaintext.size() + kBlobOverhead);
  const char* failure = gcm.Seal(plaintext.data(), plaintext.size(), blob.data());
  if (failure != nullptr) blob.clear();
  return failure;
}

// After the region: one ERROR line and one standard-error line per failed
// item, in item order, then the closing line, then the throw.
[[noreturn]] void ReportItemFailures(const std::vector<const char*>& errors, const char* closing) {
  Logger& logger = EngineLogger();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (errors[i] == nullptr) continue;
    const std::string line = "Error for item " + std::to_string(i) + ": " + errors[i];
    logger.Error(line);
    std::cerr << line << '\n';
  }
  LogAndThrow(closing);
}

}  // namespace

std::vector<std::vector<uint8_t>> BatchEncrypt(const std::vector<std::vector<uint8_t>>& plaintexts,
                                               const uint8_t* key) {
  const uint64_t n = plaintexts.size();
  std::vector<std::vector<uint8_t>> blobs(n);
  std::vector<const char*> errors(n, nullptr);
  uint64_t bytes = 0;
  for (const std::vector<uint8_t>& plaintext : plaintexts) bytes += plaintext.size();
  const bool failed = RunItems(
      n, bytes, key, kEncrypt, errors,
      [&](GcmContext& gcm, uint64_t i, int) -> const char* {
        return SealInto(gcm, plaintexts[i], blobs[i]);
      },
      [](uint64_t) { return false; }, nullptr, RegionPlan::InAPass());
  if (failed) ReportItemFailures(errors, "Encryption failed for one or more items");
  return blobs;
}

std::vector<std::vector<uint8_t>> EncryptEach(uint64_t n, uint64_t bytes, const uint8_t* key,
                                              const PlaintextMaker& make, const std::function<void()>& beside) {
  std::vector<std::vector<uint8_t>> blobs;
  EncryptEachInto(blobs, n, bytes, key, make, beside, nullptr);
  return blobs;
}

void EncryptEachInto(std::vector<std::vector<uint8_t>>& blobs, uint64_t n, uint64_t bytes, const uint8_t* key,
                     const PlaintextMaker& make, const std::function<void()>& beside,
                     const std::function<void()>& beside_too) {
  blobs.resize(n);
  std::vector<const char*> errors(n, nullptr);
  // One plaintext buffer per worker, wiped once every worker is done.
  std::vector<WorkerBuffer> scratch(static_cast<size_t>(std::max(1, omp_get_max_threads())));
  BesideWork work(beside, beside_too);
  const bool failed = RunItems(
      n, bytes, key, kEncrypt, errors,
      [&](GcmContext& gcm, uint64_t i, int worker) -> const char* {
        std::vector<uint8_t>& plaintext = scratch[static_cast<size_t>(worker)].bytes;
        plaintext.clear();
        blobs[i].clear();  // a failed item keeps no blob of an earlier call
        make(i, plaintext);
        return SealInto(gcm, plaintext, blobs[i]);
      },
      [](uint64_t) { return false; }, &work, RegionPlan::InAPass());
  for (WorkerBuffer& buffer : scratch) OPENSSL_cleanse(buffer.bytes.data(), buffer.bytes.capacity());
  work.RethrowIfFailed();
  if (failed) ReportItemFailures(errors, "Encryption failed for one or more items");
}

std::vector<std::vector<uint8_t>> BatchDecrypt(const std::vector<std::vector<uint8_t>>& blobs,
                                               const uint8_t* key) {
  std::vector<std::vector<uint8_t>> plaintexts(blobs.size());
  try {
    // An empty blob stands for an empty plaintext.
    DecryptEach(blobs, key, [&](uint64_t i, const uint8_t* plaintext, uint64_t size) {
      plaintexts[i].assign(plaintext, plaintext + size);
    });
  } catch (...) {
    // The call yields plaintext or nothing: wipe what did decrypt.
    for (std::vector<uint8_t>& plaintext : plaintexts) OPENSSL_cleanse(plaintext.data(), plaintext.size());
    throw;
  }
  return plaintexts;
}

namespace {

// Asks for every line of a blob a few blobs ahead of its turn (cold
// queries, bench/run.sh single-query): records lie apart in a store's
// memory, and the hardware only streams a blob once it is read.
constexpr uint64_t kPrefetchBlobsAhead = 3;
void PrefetchBlob(const std::pair<const uint8_t*, uint64_t>& blob) {
  constexpr uintptr_t kLine = 64;
  constexpr uint64_t kMostBytes = 1024;
  if (blob.second == 0) return;
  const uintptr_t start = reinterpret_cast<uintptr_t>(blob.first);
  const uintptr_t last = start + std::min(blob.second, kMostBytes) - 1;
  for (uintptr_t at = start & ~(kLine - 1); at <= last; at += kLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(at));
  }
}

// The decryption pass of both DecryptEach forms; blob(i) gives item i's
// bytes as {data, size}.
template <typename Blob>
void DecryptBlobs(uint64_t n, uint64_t bytes, const Blob& blob, const uint8_t* key, const PlaintextUse& use,
                  const std::function<void()>& beside = nullptr, const RegionPlan& region = RegionPlan()) {
  std::vector<const char*> errors(n, nullptr);
  BesideWork work(beside);
  // One scratch buffer per worker, grown to the largest plaintext it meets.
  std::vector<WorkerBuffer> scratch(static_cast<size_t>(std::max(1, omp_get_max_threads())));
  const bool failed = RunItems(
      n, bytes, key, kDecrypt, errors,
      [&](GcmContext& gcm, uint64_t i, int worker) -> const char* {
        if (i + kPrefetchBlobsAhead < n) PrefetchBlob(blob(i + kPrefetchBlobsAhead));
        const auto [data, length] = blob(i);
        if (length < kBlobOverhead) return kBlobTooShort;
        if (length - kBlobOverhead > kMaxCipherInput) return kCiphertextTooLong;
        const uint64_t size = length - kBlobOverhead;
        std::vector<uint8_t>& buffer = scratch[static_cast<size_t>(worker)].bytes;
        if (buffer.size() < size) {
          OPENSSL_cleanse(buffer.data(), buffer.size());
          buffer.assign(std::max<uint64_t>(size, 2 * buffer.size()), 0);
        }
        const char* failure = gcm.Open(data, length, buffer.data());  // wipes on failure
        if (failure == nullptr) use(i, buffer.data(), size);
        return failure;
      },
      [&](uint64_t i) { return blob(i).second == 0; }, &work, region);
  for (WorkerBuffer& buffer : scratch) OPENSSL_cleanse(buffer.bytes.data(), buffer.bytes.size());
  work.RethrowIfFailed();
  if (failed) ReportItemFailures(errors, "Decryption failed for one or more items");
}

}  // namespace

void DecryptEach(const std::vector<std::vector<uint8_t>>& blobs, const uint8_t* key, const PlaintextUse& use) {
  uint64_t bytes = 0;
  for (const std::vector<uint8_t>& blob : blobs) bytes += blob.size();
  DecryptBlobs(
      blobs.size(), bytes,
      [&](uint64_t i) { return std::pair<const uint8_t*, uint64_t>(blobs[i].data(), blobs[i].size()); }, key,
      use);
}

void DecryptEach(const std::vector<ByteView>& blobs, const uint8_t* key, const PlaintextUse& use,
                 const std::function<void()>& beside, const RegionPlan& region) {
  uint64_t bytes = 0;
  for (const ByteView& blob : blobs) {
    if (blob.data == nullptr && blob.size != 0) throw std::invalid_argument("A blob view has no bytes");
    bytes += blob.size;
  }
  DecryptBlobs(
      blobs.size(), bytes,
      [&](uint64_t i) { return std::pair<const uint8_t*, uint64_t>(blobs[i].data, blobs[i].size); }, key, use,
      beside, region);
}

}  // namespace tavrel
