// Speed of the storage engine on in-memory stores:
//   AddItems of 100,000 items (128 float32 values, 100-byte metadata) and
//   RetrieveItems of all of them, once with every item in one list (an
//   untrained index) and once spread over 100 lists.
// For each it prints items per second and where the time goes: hashing
// (item keys, seeds, labels), ciphers and store calls. Store calls are timed
// by a wrapper around each store; hashing and ciphers by running the same
// crypto calls on the same data outside the engine. The rest is the
// engine's own work (records, cache, merging).
// Team size: the OpenMP runtime's default (OMP_NUM_THREADS).
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/codec.h"
#include "engine/crypto/crypto.h"
#include "engine/index_engine.h"
#include "engine/labels.h"
#include "stores/backing_store_factory.h"
#include "stores/keystore.h"

using namespace tavrel;
using backing_store::Keystore;

namespace {

using Clock = std::chrono::steady_clock;

// Sizes of the generated batch: 100,000 items, each a 512-byte payload of 128 floats plus 100
// bytes of metadata.
constexpr size_t kItems = 100000;
constexpr size_t kDimension = 128;
constexpr size_t kMetadataBytes = 100;
// Every reported time is the fastest of this many runs.
constexpr int kTrials = 5;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Adds the time of every call to a shared counter.
class TimedKeystore final : public Keystore {
 public:
  // `seconds` is owned by the caller and only ever added to; the caller resets it between the
  // phases it wants kept apart.
  TimedKeystore(std::unique_ptr<Keystore> inner, double* seconds) : inner_(std::move(inner)), seconds_(seconds) {}

  void BatchPushItems(const std::vector<uint64_t>& k, const Matrix<uint8_t>& r) override {
    Time([&] { inner_->BatchPushItems(k, r); });
  }
  void BatchPushVariable(const std::vector<uint64_t>& k, const std::vector<std::vector<uint8_t>>& v) override {
    Time([&] { inner_->BatchPushVariable(k, v); });
  }
  void PushItem(uint64_t k, const std::vector<uint8_t>& v) override { Time([&] { inner_->PushItem(k, v); }); }
  void BatchDeleteItems(const std::vector<uint64_t>& k) override { Time([&] { inner_->BatchDeleteItems(k); }); }
  void DeleteItem(uint64_t k) override { Time([&] { inner_->DeleteItem(k); }); }
  std::vector<uint8_t> GetItem(uint64_t k) override {
    std::vector<uint8_t> out;
    Time([&] { out = inner_->GetItem(k); });
    return out;
  }
  Matrix<uint8_t> BatchGetItems(const std::vector<uint64_t>& k) override {
    Matrix<uint8_t> out;
    Time([&] { out = inner_->BatchGetItems(k); });
    return out;
  }
  std::vector<std::vector<uint8_t>> BatchGetVariable(const std::vector<uint64_t>& k) override {
    std::vector<std::vector<uint8_t>> out;
    Time([&] { out = inner_->BatchGetVariable(k); });
    return out;
  }
  void PushConfigItem(const std::string& n, const std::vector<uint8_t>& b) override {
    Time([&] { inner_->PushConfigItem(n, b); });
  }
  // Config loads and existence checks, item counts and SetItemSize run untimed, so their cost
  // lands in the report's rest.
  std::vector<uint8_t> LoadConfigItem(const std::string& n) override { return inner_->LoadConfigItem(n); }
  bool ConfigItemExists(const std::string& n) override { return inner_->ConfigItemExists(n); }
  void DeleteIndex() override { Time([&] { inner_->DeleteIndex(); }); }
  uint64_t GetItemCount() override { return inner_->GetItemCount(); }
  void SetItemSize(uint64_t s) override { inner_->SetItemSize(s); }

 private:
  void Time(const std::function<void()>& call) {
    const auto start = Clock::now();
    call();
    *seconds_ += Since(start);
  }

  std::unique_ptr<Keystore> inner_;
  double* seconds_;
};

struct Data {
  ItemBatch batch;
  std::vector<uint32_t> lists;   // the lists to fetch
  std::vector<uint32_t> counts;  // items per list
  // Each item's position in its list, in batch order: with 100 lists, item 250 goes to list 50
  // after items 50 and 150, so its value is 2.
  std::vector<uint32_t> counter_values;
};

// Items go round robin, list = i % n_lists, so with one list every item lands in list 0 with
// counters 0 to 99,999. Metadata is padded to exactly kMetadataBytes: for i = 0 the 14-character
// prefix gets 84 'x' and the 2-character close, 100 in all.
Data MakeData(uint32_t n_lists) {
  Data d;
  ItemBatch& b = d.batch;
  b.payloads = Matrix<uint8_t>(kItems, kDimension * sizeof(float));
  d.counts.assign(n_lists, 0);
  for (size_t i = 0; i < kItems; ++i) {
    const uint32_t list = static_cast<uint32_t>(i % n_lists);
    b.input_tokens.push_back(list);
    d.counter_values.push_back(d.counts[list]++);
    b.item_ids.push_back("item-" + std::to_string(i));
    auto* row = reinterpret_cast<float*>(b.payloads.Row(i));
    for (size_t c = 0; c < kDimension; ++c) row[c] = static_cast<float>((i * 31 + c) % 997) / 997.0f;
    std::string metadata = "{\"i\":" + std::to_string(i) + ",\"pad\":\"";
    metadata.append(kMetadataBytes - metadata.size() - 2, 'x');
    b.metadata.push_back(metadata + "\"}");
  }
  for (uint32_t c = 0; c < n_lists; ++c) d.lists.push_back(c);
  return d;
}

// vocab_size equals n_lists, so every token MakeData assigns (0 to n_lists - 1) is in range, and
// payload_size matches a 128-float row.
IndexEngineParams Params(uint32_t n_lists) {
  IndexEngineParams p;
  p.index_name = "bench-index";
  for (size_t i = 0; i < p.index_key.size(); ++i) p.index_key[i] = static_cast<uint8_t>(7 * i + 1);
  const DBConfig memory{Location::MEMORY, std::nullopt, std::nullopt};
  p.index_location = p.config_location = p.items_location = p.data_location = memory;
  p.cpu_threads = 0;  // the runtime's default team
  p.max_cache_size = 0;
  p.vocab_size = static_cast<int32_t>(n_lists);
  p.payload_size = kDimension * sizeof(float);
  return p;
}

// total starts huge so the first trial always replaces it; store is the store time of that same
// trial, kept with it.
struct Split {
  double total = 1e30;
  double store = 0;
};

// Each part is minimized on its own, so hashing and ciphers may come from different trials.
struct CryptoSplit {
  double hashing = 1e30;
  double ciphers = 1e30;
};

// rest is what is left after store, hashing and ciphers. It is clamped at zero because the crypto
// parts are timed outside the engine and may exceed it. For example, total 2.0 s, store 0.5,
// hashing 0.4 and ciphers 0.6 leave 0.5, printed as 25%.
void Report(const char* what, uint32_t n_lists, const Split& s, const CryptoSplit& c) {
  const double rest = std::max(0.0, s.total - s.store - c.hashing - c.ciphers);
  std::printf("%-13s %3u list%s  %9.0f items/s  %7.3f s   hashing %4.1f%%  ciphers %4.1f%%  store calls %4.1f%%  "
              "rest %4.1f%%\n",
              what, n_lists, n_lists == 1 ? " " : "s", kItems / s.total, s.total, 100 * c.hashing / s.total,
              100 * c.ciphers / s.total, 100 * s.store / s.total, 100 * rest / s.total);
}

// A new engine per trial, so every AddItems starts on empty stores and the fetch reads exactly
// what that trial added.
void Run(uint32_t n_lists) {
  const Data data = MakeData(n_lists);
  const IndexEngineParams params = Params(n_lists);
  Split add;
  Split fetch;
  size_t fetched_rows = 0;
  for (int t = 0; t < kTrials; ++t) {
    double store_seconds = 0;
    // Every store the engine opens is wrapped, and all of them add to the one store_seconds.
    const backing_store::StoreFactory timed = [&](const DBConfig& config, const std::string& name,
                                                  const uint64_t& hash, const int& kind) -> std::unique_ptr<Keystore> {
      return std::make_unique<TimedKeystore>(backing_store::CreateBackingStore(config, name, hash, kind),
                                             &store_seconds);
    };
    IndexEngine engine(params, &Logger::Instance(), timed);
    // Reset after construction, so store calls the constructor makes are not charged to AddItems.
    store_seconds = 0;
    auto start = Clock::now();
    engine.AddItems(data.batch);
    double total = Since(start);
    if (total < add.total) add = {total, store_seconds};

    store_seconds = 0;
    start = Clock::now();
    const CandidateBatch rows = engine.RetrieveItems(data.lists);
    total = Since(start);
    fetched_rows = rows.item_ids.size();
    // Only the last trial's row count is checked below.
    if (total < fetch.total) fetch = {total, store_seconds};
  }
  if (fetched_rows != kItems) std::printf("warning: fetched %zu rows of %zu\n", fetched_rows, kItems);

  // The same crypto calls on the same data, outside the engine.
  IndexEngine engine(params, &Logger::Instance());
  // The name key is the HMAC of the index name under the index key; it and the seeds are made once
  // here, untimed.
  uint8_t name_key[kKeySize];
  const auto* name = reinterpret_cast<const uint8_t*>(params.index_name.data());
  ComputeHmac(name_key, params.index_key.data(), name, name + params.index_name.size());
  const std::vector<ListSeed> seeds = DeriveListSeeds(n_lists, params.index_key.data(), name_key);

  CryptoSplit add_crypto;
  CryptoSplit fetch_crypto;
  for (int t = 0; t < kTrials; ++t) {
    auto start = Clock::now();
    // Hashing for AddItems: two sets of item keys (data and content subkeys), the list seeds, and
    // one label per item at depth 32.
    const auto data_keys = DeriveItemKeys(data.batch.item_ids, engine.data_subkey());
    const auto content_keys = DeriveItemKeys(data.batch.item_ids, engine.content_subkey());
    // Result unused: only its cost is wanted.
    DeriveListSeeds(n_lists, params.index_key.data(), name_key);
    std::vector<uint64_t> labels;
    std::vector<uint64_t> masked;
    DeriveItemLabels(seeds, 32, data.batch.input_tokens, data.counter_values, data_keys, labels, masked);
    add_crypto.hashing = std::min(add_crypto.hashing, Since(start));

    // Records in storage batches, built before the clock starts.
    std::vector<std::vector<std::vector<uint8_t>>> record_batches;
    // Chunks of kStorageBatchSize; the last may be shorter, since min bounds it at kItems.
    for (size_t from = 0; from < kItems; from += kStorageBatchSize) {
      record_batches.emplace_back();
      for (size_t i = from; i < std::min(from + kStorageBatchSize, kItems); ++i) {
        record_batches.back().emplace_back();
        PutDataRecord(&record_batches.back().back(), data.batch.item_ids[i], data.batch.input_tokens[i],
                      ByteView(data.batch.payloads.Row(i), data.batch.payloads.cols), data.batch.metadata[i]);
      }
    }
    std::vector<std::vector<uint8_t>> blobs;
    blobs.reserve(kItems);
    // Only encryption is timed; blobs gathers every batch's output for the decryption below.
    start = Clock::now();
    for (const auto& records : record_batches) {
      for (auto& blob : BatchEncrypt(records, engine.data_subkey())) blobs.push_back(std::move(blob));
    }
    add_crypto.ciphers = std::min(add_crypto.ciphers, Since(start));

    start = Clock::now();
    // Hashing for RetrieveItems: labels for every list from its item count, reusing the vectors
    // filled above.
    DeriveListLabels(seeds, 32, data.lists, data.counts, labels, masked);
    fetch_crypto.hashing = std::min(fetch_crypto.hashing, Since(start));
    start = Clock::now();
    // All 100,000 blobs go through one call, unlike encryption's one call per storage batch.
    const auto opened = BatchDecrypt(blobs, engine.data_subkey());
    fetch_crypto.ciphers = std::min(fetch_crypto.ciphers, Since(start));
    if (opened.size() != kItems) std::printf("warning: decrypted %zu records\n", opened.size());
  }
  Report("AddItems", n_lists, add, add_crypto);
  Report("RetrieveItems", n_lists, fetch, fetch_crypto);
}

}  // namespace

int main() {
  std::printf("engine_bench: %zu items of %zu float32 values and %zu-byte metadata, memory stores, %d threads, "
              "best of %d\n",
              kItems, kDimension, kMetadataBytes, omp_get_max_threads(), kTrials);
  // One list, as an untrained index stores it, then 100 lists of 1,000 items each.
  Run(1);
  Run(100);
  return 0;
}
