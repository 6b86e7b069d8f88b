// Speed of the hashing, label and cipher code:
//   SHA3-256 of 32 and 64 bytes, ours against the crypto library's;
//   the labels of one 10,000-entry list: DeriveListLabels (the counter tree
//   level by level, batched), the one-at-a-time tree walk, and the per-entry
//   chain (hash calls per entry and time);
//   BatchEncrypt / BatchDecrypt of 100,000 records of 540 bytes on 1 and 2 threads;
//   the item keys of 100,000 ids, batched (DeriveItemKeys) and one id at a
//   time, on 1 and 2 threads;
//   the record cipher's own cost: one context opening 540-byte records
//   against the same context opening one long buffer, per thread, on 1 and 2
//   threads (the ratio is what a record pays above the cipher's bulk rate),
//   and the records through the library's entry points and its generic
//   calls.
// Prints one "key value" line per figure (bench/run.sh crypto reads them).
#include <omp.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/crypto/crypto.h"
#include "engine/crypto/gcm.h"
#include "engine/label_tree.h"
#include "engine/labels.h"

using namespace tavrel;

namespace {

using Clock = std::chrono::steady_clock;

// Best of `trials` timings of fn(), in seconds.
double BestSeconds(int trials, const std::function<void()>& fn) {
  double best = 1e30;
  for (int t = 0; t < trials; ++t) {
    const auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

volatile uint8_t g_sink;  // keeps results observable

void BenchSha3(size_t size) {
  constexpr int kHashes = 200000;
  std::vector<uint8_t> input(size, 0x5a);
  double ours = 0;
  if (size == kDigestSize) {
    Digest d{};
    ours = BestSeconds(5, [&] {
      for (int i = 0; i < kHashes; ++i) d = Sha3_256(d);
      g_sink = d[0];
    });
  } else {
    ours = BestSeconds(5, [&] {
      for (int i = 0; i < kHashes; ++i) {
        const Digest d = Sha3_256(input.data(), input.size());
        input[0] = d[0];
      }
    });
  }
  // The library at its fastest: digest fetched once, one context reused.
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SHA3-256", nullptr), EVP_MD_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const double evp = BestSeconds(5, [&] {
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (int i = 0; i < kHashes; ++i) {
      EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr);
      EVP_DigestUpdate(ctx.get(), input.data(), input.size());
      EVP_DigestFinal_ex(ctx.get(), out, &len);
      input[0] = out[0];
    }
  });
  // The library's one-shot call as most code uses it.
  const double evp_oneshot = BestSeconds(5, [&] {
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (int i = 0; i < kHashes; ++i) {
      EVP_Digest(input.data(), input.size(), out, &len, EVP_sha3_256(), nullptr);
      input[0] = out[0];
    }
  });
  std::printf("sha3_%zu_ns_ours %.1f\n", size, ours * 1e9 / kHashes);
  std::printf("sha3_%zu_ns_evp_reused_ctx %.1f\n", size, evp * 1e9 / kHashes);
  std::printf("sha3_%zu_ns_evp_oneshot %.1f\n", size, evp_oneshot * 1e9 / kHashes);
  std::printf("sha3_%zu_speed_ratio_ours_vs_evp_reused_ctx %.2f\n", size, evp / ours);
}

void BenchLabels() {
  constexpr uint32_t kEntries = 10000;
  constexpr int32_t kDepth = 32;
  uint8_t index_key[kKeySize], name_key[kKeySize];
  for (size_t i = 0; i < kKeySize; ++i) index_key[i] = static_cast<uint8_t>(i), name_key[i] = static_cast<uint8_t>(7 * i);
  const std::vector<ListSeed> seeds = DeriveListSeeds(1, index_key, name_key);

  std::vector<uint64_t> labels(kEntries), masks(kEntries);
  LabelBatcher batcher(kDepth);
  batcher.Derive(seeds[0], 0, kEntries, labels.data(), masks.data());
  LabelWalker walker(kDepth);
  for (uint32_t n = 0; n < kEntries; ++n) walker.Derive(seeds[0], n, &labels[n], &masks[n]);
  std::printf("labels_10000_hashes_per_entry_tree_by_level %.2f\n", static_cast<double>(batcher.Hashes()) / kEntries);
  std::printf("labels_10000_hashes_per_entry_tree_walk %.2f\n", static_cast<double>(walker.Hashes()) / kEntries);
  std::printf("labels_10000_hashes_per_entry_chain %d\n", kDepth + 2);

  omp_set_num_threads(1);
  const double walk = BestSeconds(5, [&] {
    LabelWalker w(kDepth);
    for (uint32_t n = 0; n < kEntries; ++n) w.Derive(seeds[0], n, &labels[n], &masks[n]);
  });
  const double tree = BestSeconds(5, [&] { DeriveListLabels(seeds, kDepth, {0}, {kEntries}, labels, masks); });
  const double chain = BestSeconds(3, [&] {
    for (uint32_t n = 0; n < kEntries; ++n) DeriveLabel(seeds[0], n, kDepth, &labels[n], &masks[n]);
  });
  std::printf("labels_10000_ms_tree_1thread %.2f\n", tree * 1e3);
  std::printf("labels_10000_ms_tree_walk_1thread %.2f\n", walk * 1e3);
  std::printf("labels_10000_ms_chain_1thread %.2f\n", chain * 1e3);
  omp_set_num_threads(2);
  const double tree2 = BestSeconds(5, [&] { DeriveListLabels(seeds, kDepth, {0}, {kEntries}, labels, masks); });
  std::printf("labels_10000_ms_tree_2threads %.2f\n", tree2 * 1e3);
}

void BenchCiphers() {
  constexpr size_t kRecords = 100000;
  constexpr size_t kRecordSize = 540;
  uint8_t key[kKeySize];
  for (size_t i = 0; i < kKeySize; ++i) key[i] = static_cast<uint8_t>(3 * i + 1);
  std::vector<std::vector<uint8_t>> records(kRecords, std::vector<uint8_t>(kRecordSize));
  for (size_t r = 0; r < kRecords; ++r) records[r][r % kRecordSize] = static_cast<uint8_t>(r);
  const double megabytes = static_cast<double>(kRecords * kRecordSize) / 1e6;
  for (int threads : {1, 2}) {
    omp_set_num_threads(threads);
    std::vector<std::vector<uint8_t>> blobs, plain;
    const double enc = BestSeconds(5, [&] { blobs = BatchEncrypt(records, key); });
    const double dec = BestSeconds(5, [&] { plain = BatchDecrypt(blobs, key); });
    if (plain != records) std::printf("ROUND TRIP MISMATCH\n");
    std::printf("batch_encrypt_540B_MBps_%dthread %.0f\n", threads, megabytes / enc);
    std::printf("batch_decrypt_540B_MBps_%dthread %.0f\n", threads, megabytes / dec);
  }
}

void BenchItemKeys() {
  constexpr size_t kIds = 100000;
  uint8_t key[kKeySize];
  for (size_t i = 0; i < kKeySize; ++i) key[i] = static_cast<uint8_t>(11 * i + 4);
  std::vector<std::string> ids(kIds);
  for (size_t i = 0; i < kIds; ++i) ids[i] = "item-" + std::to_string(i * 7919) + "-of-the-benchmark-set";
  std::vector<uint64_t> keys;
  for (int threads : {1, 2}) {
    omp_set_num_threads(threads);
    const double batched = BestSeconds(5, [&] { keys = DeriveItemKeys(ids, key); });
    std::printf("item_keys_100000_ms_batched_%dthread %.2f\n", threads, batched * 1e3);
  }
  std::vector<uint8_t> message;
  const double alone = BestSeconds(5, [&] {
    for (size_t i = 0; i < kIds; ++i) {
      message.assign(key, key + kKeySize);
      message.insert(message.end(), ids[i].begin(), ids[i].end());
      keys[i] = Sha3_256BytesToU64(message.data(), message.size());
    }
  });
  std::printf("item_keys_100000_ms_one_at_a_time_1thread %.2f\n", alone * 1e3);
}

// Decryption through GcmContext, each thread with its own context and its
// own blobs: 540-byte records one by one, and one long buffer. Then sealing
// records one by one (540 bytes, and 170 bytes as in a 32-dimension index's
// records) through GcmOpener's kernels and through the library's entry
// points, IVs drawn as in the batch ciphers.
void BenchRecordCipher() {
  constexpr size_t kRecordSize = 540;
  constexpr size_t kRecords = 50000;
  constexpr size_t kLongSize = kRecords * kRecordSize;
  uint8_t key[kKeySize];
  for (size_t i = 0; i < kKeySize; ++i) key[i] = static_cast<uint8_t>(5 * i + 2);
  constexpr int kMaxThreads = 2;
  struct Worker {
    std::vector<uint8_t> records, long_blob, plaintext, sealed;
  };
  std::vector<Worker> workers(kMaxThreads);
  for (Worker& w : workers) {
    GcmContext gcm(key, kRecords + 1);
    std::vector<uint8_t> message(kLongSize, 0x3c);
    w.records.resize(kRecords * (kRecordSize + kBlobOverhead));
    for (size_t r = 0; r < kRecords; ++r) {
      gcm.Seal(message.data() + r * kRecordSize, kRecordSize, w.records.data() + r * (kRecordSize + kBlobOverhead));
    }
    w.long_blob.resize(kLongSize + kBlobOverhead);
    gcm.Seal(message.data(), kLongSize, w.long_blob.data());
    w.plaintext.resize(kLongSize);
    w.sealed.resize(kRecords * (kRecordSize + kBlobOverhead));
  }
  for (int threads = 1; threads <= kMaxThreads; ++threads) {
    std::vector<int> failures(threads, 0);
    const auto each_thread = [&](GcmCalls calls, const std::function<void(GcmContext&, Worker&, int&)>& work) {
#pragma omp parallel num_threads(threads)
      {
        const int t = omp_get_thread_num();
        GcmContext gcm(key, 0, calls);
        work(gcm, workers[t], failures[t]);
      }
    };
    const auto records = [&](GcmCalls calls) {
      return BestSeconds(9, [&] {
        each_thread(calls, [](GcmContext& gcm, Worker& w, int& failed) {
          int failed_here = 0;  // counted apart from the other thread's counter
          for (size_t r = 0; r < kRecords; ++r) {
            failed_here += gcm.Open(w.records.data() + r * (kRecordSize + kBlobOverhead),
                                    kRecordSize + kBlobOverhead, w.plaintext.data() + r * kRecordSize) != nullptr;
          }
          failed += failed_here;
        });
      });
    };
    const double direct = records(GcmCalls::kDirect);
    const double entry_points = records(GcmCalls::kDirectLibrary);
    const double generic = records(GcmCalls::kGeneric);
    const double long_buffer = BestSeconds(9, [&] {
      each_thread(GcmCalls::kDirect, [](GcmContext& gcm, Worker& w, int& failed) {
        failed += gcm.Open(w.long_blob.data(), w.long_blob.size(), w.plaintext.data()) != nullptr;
      });
    });
    for (int f : failures) {
      if (f != 0) std::printf("DECRYPTION FAILED\n");
    }
    const auto seals = [&](GcmCalls calls, size_t record_size) {
      return BestSeconds(9, [&] {
#pragma omp parallel num_threads(threads)
        {
          Worker& w = workers[omp_get_thread_num()];
          GcmContext gcm(key, kRecords, calls);
          int failed_here = 0;
          for (size_t r = 0; r < kRecords; ++r) {
            failed_here += gcm.Seal(w.plaintext.data() + r * record_size, record_size,
                                    w.sealed.data() + r * (record_size + kBlobOverhead)) != nullptr;
          }
          if (failed_here != 0) std::printf("SEALING FAILED\n");
        }
      });
    };
    for (size_t record_size : {kRecordSize, size_t{170}}) {
      const double own = seals(GcmCalls::kDirect, record_size);
      const double library = seals(GcmCalls::kDirectLibrary, record_size);
      std::printf("gcm_seal_%zuB_record_ns_%dthread %.1f\n", record_size, threads, own * 1e9 / kRecords);
      std::printf("gcm_seal_%zuB_record_ns_entry_points_%dthread %.1f\n", record_size, threads,
                  library * 1e9 / kRecords);
    }
    const double megabytes = static_cast<double>(threads) * kLongSize / 1e6;
    std::printf("gcm_open_540B_records_MBps_%dthread %.0f\n", threads, megabytes / direct);
    std::printf("gcm_open_540B_record_ns_%dthread %.1f\n", threads, direct * 1e9 / kRecords);
    std::printf("gcm_open_540B_record_ns_entry_points_%dthread %.1f\n", threads, entry_points * 1e9 / kRecords);
    std::printf("gcm_open_540B_record_ns_generic_calls_%dthread %.1f\n", threads, generic * 1e9 / kRecords);
    std::printf("gcm_open_long_buffer_MBps_%dthread %.0f\n", threads, megabytes / long_buffer);
    std::printf("gcm_open_540B_record_cost_vs_long_buffer_%dthread %.2f\n", threads, direct / long_buffer);
  }
}

}  // namespace

int main() {
  BenchSha3(32);
  BenchSha3(64);
  BenchLabels();
  BenchCiphers();
  BenchItemKeys();
  BenchRecordCipher();
  return 0;
}
