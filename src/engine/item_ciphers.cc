// BatchEncrypt / BatchDecrypt: one CipherBlob per byte string, items split
// over the OpenMP team, one cipher context per thread.
#include <omp.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/claimed_chunks.h"
#include "base/parallel_errors.h"
#include "base/parallel_work.h"
#include "base/work_plan.h"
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
constexpr uint64_t kDecryptChunk = kDecryptRunItems;
constexpr uint64_t kSealChunk = 256;

// One cipher pass over items [0, n): item(gcm, i, worker) for each item
// that skip(i) leaves, each worker with its own context. An item returns
// nullptr or its failure text, which lands in errors()[i] and is logged
// from the worker; an item only allocates, so whatever it throws is "Out of
// memory". The failures of the work beside the pass are kept apart
// (RethrowBesideFailure).
template <typename Item, typename Skip>
class ItemPass {
 public:
  ItemPass(uint64_t n, const uint8_t* key, const Direction& direction, const Item& item, const Skip& skip)
      : n_(n), key_(key), direction_(direction), item_(item), skip_(skip), errors_(n, nullptr) {}

  uint64_t n() const { return n_; }
  const uint8_t* key() const { return key_; }
  bool seals() const { return direction_.seals; }
  bool failed() const { return failed_.load(); }
  const std::vector<const char*>& errors() const { return errors_; }
  ParallelErrors& beside_errors() { return beside_errors_; }
  void RethrowBesideFailure() { beside_errors_.RethrowIfAny(); }

  void RunRange(GcmContext& gcm, uint64_t begin, uint64_t end, int worker) noexcept {
    for (uint64_t i = begin; i < end; ++i) {
      if (!skip_(i)) RunOne(gcm, i, worker);
    }
  }

  // Records `failure` for item i (logged when `log`).
  void Fail(uint64_t i, const char* failure, bool log = true) noexcept {
    errors_[i] = failure;
    failed_.store(true, std::memory_order_relaxed);
    if (log) LogQuietly(failure);
  }

 private:
  void RunOne(GcmContext& gcm, uint64_t i, int worker) noexcept {
    if (!gcm.HasContext()) {
      Fail(i, direction_.context_failure, direction_.log_context_failure);
      return;
    }
    const char* failure = nullptr;
    try {
      failure = item_(gcm, i, worker);
    } catch (...) {
      failure = kOutOfMemory;
    }
    if (failure != nullptr) Fail(i, failure);
  }

  const uint64_t n_;
  const uint8_t* const key_;
  const Direction& direction_;
  const Item& item_;
  const Skip& skip_;
  std::vector<const char*> errors_;
  std::atomic<bool> failed_{false};
  ParallelErrors beside_errors_;
};

// Decryption: chunks claimed as workers ask, so a worker the system leaves
// waiting for a core holds back one chunk, not a share; the calling thread
// runs the work beside first.
// range(gcm, begin, end, worker) runs each chunk.
template <typename Pass, typename Range>
void OpenClaimed(Pass& pass, double work_ns, const WorkPlan& plan, const Range& range) {
  ClaimedChunks chunks(pass.n(), kDecryptChunk);
  RunClaimingParts(work_ns, plan.region, [&](int worker) {
    if (worker == 0) RunBeside(plan, 0, false, pass.beside_errors());
    GcmContext gcm(pass.key(), 0);
    chunks.ForEach([&](uint64_t begin, uint64_t end) { range(gcm, begin, end, worker); });
  });
}

// Encryption beside other work: chunks taken as threads come free, so the
// threads that work beside join the encryption once their work is done,
// and a storage batch's encryption ends when the slower of the two ends.
// The second piece beside takes a thread of its own only when idle CPUs
// leave room for more than one sealer: on a busy machine a region that
// waits for one more thread waits for a core (bench/run.sh train).
// Sealing worth less than waking a worker to share it (a small upsert's
// few records) wakes no one: the calling thread runs the work beside
// first, as on a team of one, rather than wait for a thread to get a
// core (bench/run.sh upsert --small).
template <typename Pass>
void SealBeside(Pass& pass, double work_ns, const WorkPlan& plan) {
  const int sealers = TeamForWorkOnIdleCpusOnly(work_ns);
  const bool apart = sealers >= 2 && plan.beside_threads() == 2;
  const bool alone = sealers == 1 && work_ns < kClaimedWorkerNs;
  const int team = alone ? 1 : std::min(omp_get_max_threads(), sealers + (apart ? 2 : 1));
  ClaimedChunks chunks(pass.n(), kSealChunk);
  RunParts(team, [&](int thread) {
    RunBeside(plan, thread, apart && omp_get_num_threads() >= 2, pass.beside_errors());
    uint64_t begin = 0;
    uint64_t end = 0;
    if (!chunks.Claim(&begin, &end)) return;
    GcmContext gcm(pass.key(), pass.n() - begin);  // IVs for at most the items left
    do {
      pass.RunRange(gcm, begin, end, thread);
    } while (chunks.Claim(&begin, &end));
  });
}

// Encryption alone: static shares, each thread drawing IVs for its own.
template <typename Pass>
void SealShares(Pass& pass, double work_ns, const RegionPlan& region) {
  const int team = TeamForWork(work_ns, region.per_worker_ns);
  RunParts(team, [&](int thread) {
    const ThreadShare share = ShareOf(pass.n(), thread, omp_get_num_threads());
    if (share.begin >= share.end) return;
    GcmContext gcm(pass.key(), share.end - share.begin);
    pass.RunRange(gcm, share.begin, share.end, thread);
  });
}

// Runs the pass on a team sized by its work (`bytes` is the input's total
// size) and `plan`. Encryption comes batch after batch (adds, training's
// move) and spreads wide; work beside it wakes a thread anyway, so a
// storage batch's encryption then takes the idle CPUs its work is worth,
// with a thread more for each piece beside. Every decryption spread as
// wide slows training (bench/run.sh train), so only training's passes over
// every record ask to; the rest keep one worker per kMinTeamWorkNs.
template <typename Pass>
double PassWorkNs(const Pass& pass, uint64_t bytes, const WorkPlan& plan) {
  const uint64_t n = pass.n();
  return (pass.seals() ? SealWorkNs(n, bytes) : OpenWorkNs(n, bytes)) +
         plan.region.added_ns_per_item * static_cast<double>(n);
}

template <typename Pass>
void RunItems(Pass& pass, uint64_t bytes, const WorkPlan& plan) {
  const double work_ns = PassWorkNs(pass, bytes, plan);
  if (!pass.seals()) {
    OpenClaimed(pass, work_ns, plan, [&pass](GcmContext& gcm, uint64_t begin, uint64_t end, int worker) {
      pass.RunRange(gcm, begin, end, worker);
    });
  } else if (plan.has_beside()) {
    SealBeside(pass, work_ns, plan);
  } else {
    SealShares(pass, work_ns, plan.region);
  }
}

// Encryption skips no item.
constexpr auto kSkipNone = [](uint64_t) { return false; };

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
  uint64_t bytes = 0;
  for (const std::vector<uint8_t>& plaintext : plaintexts) bytes += plaintext.size();
  const auto seal = [&](GcmContext& gcm, uint64_t i, int) -> const char* {
    return SealInto(gcm, plaintexts[i], blobs[i]);
  };
  ItemPass pass(n, key, kEncrypt, seal, kSkipNone);
  RunItems(pass, bytes, WorkPlan(RegionPlan::InAPass()));
  if (pass.failed()) ReportItemFailures(pass.errors(), "Encryption failed for one or more items");
  return blobs;
}

std::vector<std::vector<uint8_t>> EncryptEach(uint64_t n, uint64_t bytes, const uint8_t* key,
                                              const PlaintextMaker& make, const WorkPlan& plan) {
  std::vector<std::vector<uint8_t>> blobs;
  EncryptEachInto(blobs, n, bytes, key, make, plan);
  return blobs;
}

void EncryptEachInto(std::vector<std::vector<uint8_t>>& blobs, uint64_t n, uint64_t bytes, const uint8_t* key,
                     const PlaintextMaker& make, const WorkPlan& plan) {
  blobs.resize(n);
  // One plaintext buffer per worker, wiped once every worker is done.
  std::vector<WorkerBuffer> scratch(static_cast<size_t>(std::max(1, omp_get_max_threads())));
  const auto seal = [&](GcmContext& gcm, uint64_t i, int worker) -> const char* {
    std::vector<uint8_t>& plaintext = scratch[static_cast<size_t>(worker)].bytes;
    plaintext.clear();
    blobs[i].clear();  // a failed item keeps no blob of an earlier call
    make(i, plaintext);
    return SealInto(gcm, plaintext, blobs[i]);
  };
  ItemPass pass(n, key, kEncrypt, seal, kSkipNone);
  RunItems(pass, bytes, plan);
  for (WorkerBuffer& buffer : scratch) OPENSSL_cleanse(buffer.bytes.data(), buffer.bytes.capacity());
  pass.RethrowBesideFailure();
  if (pass.failed()) ReportItemFailures(pass.errors(), "Encryption failed for one or more items");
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
                  const WorkPlan& plan) {
  // One scratch buffer per worker, grown to the largest plaintext it meets.
  std::vector<WorkerBuffer> scratch(static_cast<size_t>(std::max(1, omp_get_max_threads())));
  const auto open = [&](GcmContext& gcm, uint64_t i, int worker) -> const char* {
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
  };
  const auto empty = [&](uint64_t i) { return blob(i).second == 0; };
  ItemPass pass(n, key, kDecrypt, open, empty);
  RunItems(pass, bytes, plan);
  for (WorkerBuffer& buffer : scratch) OPENSSL_cleanse(buffer.bytes.data(), buffer.bytes.size());
  pass.RethrowBesideFailure();
  if (pass.failed()) ReportItemFailures(pass.errors(), "Decryption failed for one or more items");
}

// The views' total size; a view without bytes is refused before any work.
uint64_t TotalViewBytes(const std::vector<ByteView>& blobs) {
  uint64_t bytes = 0;
  for (const ByteView& blob : blobs) {
    if (blob.data == nullptr && blob.size != 0) throw std::invalid_argument("A blob view has no bytes");
    bytes += blob.size;
  }
  return bytes;
}

// A worker's run for DecryptRuns: the plaintexts of the chunk it works on,
// one after another in the worker's room.
struct WorkerRun {
  PlaintextRunRoom::Worker* room = nullptr;
  const uint8_t* data[kDecryptChunk];
  uint64_t sizes[kDecryptChunk];
  uint64_t first = 0;
  uint64_t used = 0;  // bytes the run's plaintexts take so far

  // Room for the plaintexts of blobs [begin, end), every item without one.
  void Start(const std::vector<ByteView>& blobs, uint64_t begin, uint64_t end) {
    uint64_t need = 1;  // a plaintext of no bytes still has an address
    for (uint64_t i = begin; i < end; ++i) {
      data[i - begin] = nullptr;
      const uint64_t size = blobs[i].size;
      if (size >= kBlobOverhead && size - kBlobOverhead <= kMaxCipherInput) need += size - kBlobOverhead;
    }
    first = begin;
    used = 0;
    if (room->size >= need) return;
    // Nothing is read before it is written, so the new bytes are not zeroed.
    const uint64_t size = std::max<uint64_t>(need, 2 * room->size);
    std::unique_ptr<uint8_t[]> grown(new uint8_t[size]);
    OPENSSL_cleanse(room->bytes.get(), room->written);
    room->bytes = std::move(grown);
    room->size = size;
    room->written = 0;
  }

  // Opens item i's blob into the run (a failure wipes what it wrote).
  const char* Open(GcmContext& gcm, uint64_t i, const ByteView& blob) {
    if (blob.size < kBlobOverhead) return kBlobTooShort;
    if (blob.size - kBlobOverhead > kMaxCipherInput) return kCiphertextTooLong;
    uint8_t* plaintext = room->bytes.get() + used;
    const uint64_t size = blob.size - kBlobOverhead;
    room->written = std::max(room->written, used + size);
    const char* failure = gcm.Open(blob.data, blob.size, plaintext);
    if (failure != nullptr) return failure;
    data[i - first] = plaintext;
    sizes[i - first] = size;
    used += size;
    return nullptr;
  }
};

}  // namespace

void DecryptEach(const std::vector<std::vector<uint8_t>>& blobs, const uint8_t* key, const PlaintextUse& use) {
  uint64_t bytes = 0;
  for (const std::vector<uint8_t>& blob : blobs) bytes += blob.size();
  DecryptBlobs(
      blobs.size(), bytes,
      [&](uint64_t i) { return std::pair<const uint8_t*, uint64_t>(blobs[i].data(), blobs[i].size()); }, key,
      use, WorkPlan());
}

void DecryptEach(const std::vector<ByteView>& blobs, const uint8_t* key, const PlaintextUse& use,
                 const WorkPlan& plan) {
  const uint64_t bytes = TotalViewBytes(blobs);
  DecryptBlobs(
      blobs.size(), bytes,
      [&](uint64_t i) { return std::pair<const uint8_t*, uint64_t>(blobs[i].data, blobs[i].size); }, key, use,
      plan);
}

void PlaintextRunRoom::Size(size_t team) {
  if (workers_.size() < team) workers_.resize(team);
}

void PlaintextRunRoom::WipeAndTrim(uint64_t most) noexcept {
  for (Worker& worker : workers_) {
    OPENSSL_cleanse(worker.bytes.get(), worker.written);
    worker.written = 0;
    if (worker.size > most) {
      worker.bytes.reset();
      worker.size = 0;
    }
  }
}

uint64_t PlaintextRunRoom::bytes() const {
  uint64_t sum = 0;
  for (const Worker& worker : workers_) sum += worker.size;
  return sum;
}

void DecryptRuns(const std::vector<ByteView>& blobs, const uint8_t* key, const PlaintextRunUse& use,
                 const WorkPlan& plan, PlaintextRunRoom* kept) {
  const uint64_t n = blobs.size();
  const uint64_t bytes = TotalViewBytes(blobs);
  PlaintextRunRoom own;
  PlaintextRunRoom& room = kept != nullptr ? *kept : own;
  const size_t team = static_cast<size_t>(std::max(1, omp_get_max_threads()));
  room.Size(team);
  std::vector<WorkerRun> runs(team);
  for (size_t w = 0; w < team; ++w) runs[w].room = &room.worker(w);
  const auto open = [&](GcmContext& gcm, uint64_t i, int worker) -> const char* {
    if (i + kPrefetchBlobsAhead < n) {
      const ByteView& ahead = blobs[i + kPrefetchBlobsAhead];
      PrefetchBlob({ahead.data, ahead.size});
    }
    return runs[static_cast<size_t>(worker)].Open(gcm, i, blobs[i]);
  };
  const auto empty = [&](uint64_t i) { return blobs[i].size == 0; };
  ItemPass pass(n, key, kDecrypt, open, empty);
  // Each chunk is one run: opened item by item, then handed over at once.
  const auto run_chunk = [&](GcmContext& gcm, uint64_t begin, uint64_t end, int worker) noexcept {
    WorkerRun& run = runs[static_cast<size_t>(worker)];
    try {
      run.Start(blobs, begin, end);
    } catch (...) {
      for (uint64_t i = begin; i < end; ++i) {
        if (!empty(i)) pass.Fail(i, kOutOfMemory);
      }
      return;
    }
    pass.RunRange(gcm, begin, end, worker);
    try {
      use(PlaintextRun{begin, end - begin, run.data, run.sizes});
    } catch (...) {
      for (uint64_t i = begin; i < end; ++i) {
        if (run.data[i - begin] != nullptr) pass.Fail(i, kOutOfMemory);
      }
    }
  };
  {
    // Wiped however the region ends.
    struct Wipe {
      PlaintextRunRoom& room;
      ~Wipe() { room.WipeAndTrim(PlaintextRunRoom::kMostKeptRunBytes); }
    } wipe{room};
    OpenClaimed(pass, PassWorkNs(pass, bytes, plan), plan, run_chunk);
  }
  pass.RethrowBesideFailure();
  if (pass.failed()) ReportItemFailures(pass.errors(), "Decryption failed for one or more items");
}

}  // namespace tavrel
