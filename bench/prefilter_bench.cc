// Pre-filtering on a trained index, through EncryptedIndex on in-memory
// stores with a warm list cache (max_cache_size = n_lists, one query
// probing every list first), as bench/filter_vs_faiss.py runs:
//   prefilter_bench [items=100000] [dim=128] [queries=1000] [trials=3] [calls=2000]
// Data of the same shape as that benchmark's: Gaussian blobs of about 100
// vectors with unequal spread, n_lists = round(sqrt(items)),
// SquaredEuclidean, top_k 10, n_probes 16, about 110 bytes of metadata:
//   {"bucket": 0..999, "cell": b % 100, "note": "item metadata",
//    "price": 0..100, "tag": "tag-0".."tag-9", "tags": [3 letters]}
// where b is the item's blob, so "cell" is correlated with the lists and
// the other fields are not. For about 50%, 10% and 1% selectivity it prints
// the lists pre-filtering keeps, the queries per second of one batch (best
// of `trials`) and the mean hits per query, for that benchmark's filters
// (price < 50, tag = "tag-3", bucket < 10) and for cell < 50, 10, 1; the
// unfiltered batch first. Then the summary upkeep's share of trained upsert
// time: 8 batches of 10,000 new items, each timed through Upsert and,
// separately, through UpdateMetadata alone on the same batch (best and
// median of each). Before that, one query per call (n_probes 6, as a lone
// query is usually asked): p50 and p99 over `calls` calls, unfiltered, then
// per filter repeated (the same text every call) and fresh (a new text
// keeping the same rows every call), with the p50 ratio to the unfiltered
// one; on this index and on one without the list cache.
// Team size: the OpenMP runtime's default (OMP_NUM_THREADS).
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/client.h"
#include "core/encrypted_index.h"
#include "core/logger.h"
#include "engine/payload_rows.h"
#include "search/search.h"

using namespace tavrel;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Data {
  Matrix<float> vectors;
  std::vector<uint64_t> blob;  // blob of each row
};

// Gaussian blobs of about 100 vectors with unequal spread.
class Blobs {
 public:
  Blobs(uint64_t n_items, uint64_t dim) : dim_(dim), generator_(12345) {
    const uint64_t n_blobs = std::max<uint64_t>(10, n_items / 100);
    centres_.resize(n_blobs * dim);
    spread_.resize(n_blobs);
    std::uniform_real_distribution<float> spread_of(0.5f, 1.5f);
    for (float& v : centres_) v = normal_(generator_);
    for (float& s : spread_) s = spread_of(generator_);
  }

  Data Draw(uint64_t rows) {
    std::uniform_int_distribution<uint64_t> blob_of(0, spread_.size() - 1);
    Data data;
    data.vectors = Matrix<float>(rows, dim_);
    for (uint64_t r = 0; r < rows; ++r) {
      const uint64_t b = blob_of(generator_);
      data.blob.push_back(b);
      for (uint64_t c = 0; c < dim_; ++c) data.vectors.Row(r)[c] = centres_[b * dim_ + c] + spread_[b] * normal_(generator_);
    }
    return data;
  }

  std::mt19937& generator() { return generator_; }

 private:
  uint64_t dim_;
  std::mt19937 generator_;
  std::normal_distribution<float> normal_;
  std::vector<float> centres_;
  std::vector<float> spread_;
};

std::vector<std::string> Metadata(const Data& data, std::mt19937& generator) {
  std::uniform_int_distribution<int> bucket(0, 999), cents(0, 9999), tag(0, 9), letter(0, 25);
  std::vector<std::string> texts;
  texts.reserve(data.blob.size());
  for (uint64_t b : data.blob) {
    char price[16];
    std::snprintf(price, sizeof(price), "%.2f", cents(generator) / 100.0);
    std::string tags;
    for (int k = 0; k < 3; ++k) tags += std::string(k == 0 ? "\"" : ", \"") + static_cast<char>('a' + letter(generator)) + "\"";
    texts.push_back("{\"bucket\": " + std::to_string(bucket(generator)) + ", \"cell\": " + std::to_string(b % 100) +
                    ", \"note\": \"item metadata\", \"price\": " + price + ", \"tag\": \"tag-" +
                    std::to_string(tag(generator)) + "\", \"tags\": [" + tags + "]}");
  }
  return texts;
}

std::vector<std::string> Ids(uint64_t from, uint64_t n) {
  std::vector<std::string> ids;
  for (uint64_t i = 0; i < n; ++i) ids.push_back("item-" + std::to_string(from + i));
  return ids;
}

void TimeQueries(EncryptedIndex& index, const Matrix<float>& queries, const std::string& label,
                 const std::string& filter, uint64_t n_lists, int trials) {
  QueryParams params;
  params.top_k = 10;
  params.n_probes = 16;
  params.include = {0};
  params.filters = filter;
  const uint64_t kept = filter.empty() ? n_lists : index.PreFiltering(filter).lists().size();
  double best = 1e30;
  uint64_t hits = 0;
  for (int t = 0; t < trials; ++t) {
    const auto start = Clock::now();
    const QueryResults results = index.Query(queries, params);
    best = std::min(best, Since(start));
    hits = 0;
    for (int32_t count : results.counts) hits += static_cast<uint64_t>(count);
  }
  std::printf("%-18s lists_kept %4llu/%llu  qps %9.0f  hits_per_query %5.2f\n", label.c_str(),
              static_cast<unsigned long long>(kept), static_cast<unsigned long long>(n_lists),
              static_cast<double>(queries.rows) / best, static_cast<double>(hits) / static_cast<double>(queries.rows));
}

// p50 and p99 in ms of one-query calls; call i asks query row i (cycling)
// with the filter text filter_of(i).
std::pair<double, double> SingleQueryMs(EncryptedIndex& index, const Matrix<float>& queries, int calls,
                                        const std::function<std::string(int)>& filter_of) {
  QueryParams params;
  params.top_k = 10;
  params.n_probes = 6;
  params.include = {0};
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const uint64_t row = static_cast<uint64_t>(i) % queries.rows;
    const Matrix<float> one(std::vector<float>(queries.Row(row), queries.Row(row) + queries.cols), queries.cols);
    params.filters = filter_of(i);
    const auto start = Clock::now();
    index.Query(one, params);
    ms.push_back(1000 * Since(start));
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// A filter and a new text for each call that keeps the same rows: a bound
// moved by less than the data's precision, or one more value no item has.
struct SingleCase {
  std::string label;
  std::string filter;
  std::function<std::string(int)> fresh;
};

std::string Bound(const char* field, const char* op, double below, int i) {
  char text[96];
  std::snprintf(text, sizeof(text), "{\"%s\": {\"%s\": %.9f}}", field, op, below - 1e-7 * (i + 1));
  return text;
}

void SingleQueries(EncryptedIndex& index, const Matrix<float>& queries, int calls, const char* title) {
  const std::vector<SingleCase> cases = {
      {"uncorrelated 50%", R"({"price": {"$lt": 50.0}})", [](int i) { return Bound("price", "$lt", 50.0, i); }},
      {"uncorrelated 10%", R"({"tag": "tag-3"})",
       [](int i) { return R"({"tag": {"$in": ["tag-3", "unused-)" + std::to_string(i) + "\"]}}"; }},
      {"uncorrelated 1%", R"({"bucket": {"$lt": 10}})", [](int i) { return Bound("bucket", "$lt", 10.0, i); }},
      {"correlated 50%", R"({"cell": {"$lt": 50}})", [](int i) { return Bound("cell", "$lt", 50.0, i); }},
      {"correlated 10%", R"({"cell": {"$lt": 10}})", [](int i) { return Bound("cell", "$lt", 10.0, i); }},
      {"correlated 1%", R"({"cell": {"$lt": 1}})", [](int i) { return Bound("cell", "$lt", 1.0, i); }},
  };
  std::printf("%s: one query per call, n_probes 6, %d calls, ms p50 / p99\n", title, calls);
  const auto plain = SingleQueryMs(index, queries, calls, [](int) { return std::string(); });
  std::printf("%-18s %7.3f / %7.3f\n", "no filter", plain.first, plain.second);
  for (const SingleCase& c : cases) {
    const auto repeated = SingleQueryMs(index, queries, calls, [&](int) { return c.filter; });
    const auto fresh = SingleQueryMs(index, queries, calls, c.fresh);
    std::printf("%-18s repeated %7.3f / %7.3f (p50 %.2fx unfiltered)  fresh %7.3f / %7.3f (p50 %.2fx)\n",
                c.label.c_str(), repeated.first, repeated.second, repeated.first / plain.first, fresh.first,
                fresh.second, fresh.first / plain.first);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const uint64_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  const uint64_t n_queries = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000;
  const int trials = argc > 4 ? std::atoi(argv[4]) : 3;
  const int calls = argc > 5 ? std::max(1, std::atoi(argv[5])) : 2000;
  const uint64_t n_lists = static_cast<uint64_t>(std::llround(std::sqrt(static_cast<double>(n))));
  std::printf("items %llu dim %llu lists %llu queries %llu threads %d\n", static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(dim), static_cast<unsigned long long>(n_lists),
              static_cast<unsigned long long>(n_queries), omp_get_max_threads());

  Blobs blobs(n, dim);
  const Data data = blobs.Draw(n);
  const Data query_rows = blobs.Draw(n_queries);
  const std::vector<std::string> metadata = Metadata(data, blobs.generator());

  const DBConfig memory{Location::MEMORY, std::nullopt, std::nullopt};
  Client client(memory, memory, memory, 0, false);
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(7 * i + 5);
  auto index = client.CreateIndex("bench", key, IndexIVFFlat(dim, n_lists, DistanceMetric::SquaredEuclidean),
                                  n_lists, nullptr);
  auto start = Clock::now();
  index->Upsert(data.vectors, Ids(0, n), {}, metadata);
  const double add = Since(start);
  TrainingConfig training;
  training.max_iters = 100;
  training.batch_size = 2048;
  start = Clock::now();
  index->TrainIndex(training);
  std::printf("untrained upsert %.2f s, training (k-means, re-adding every item, summaries) %.2f s\n", add,
              Since(start));

  QueryParams warm;
  warm.top_k = 10;
  warm.n_probes = n_lists;
  warm.include = {0};
  index->Query(Matrix<float>(std::vector<float>(query_rows.vectors.Row(0), query_rows.vectors.Row(0) + dim), dim),
               warm);
  std::printf("lists holding items: %zu/%llu\n", index->PreFiltering(R"({"note": "item metadata"})").lists().size(),
              static_cast<unsigned long long>(n_lists));
  TimeQueries(*index, query_rows.vectors, "no filter", "", n_lists, trials);
  const char* uncorrelated[] = {R"({"price": {"$lt": 50.0}})", R"({"tag": "tag-3"})", R"({"bucket": {"$lt": 10}})"};
  const char* correlated[] = {R"({"cell": {"$lt": 50}})", R"({"cell": {"$lt": 10}})", R"({"cell": {"$lt": 1}})"};
  const char* share[] = {"50%", "10%", "1%"};
  for (int s = 0; s < 3; ++s) {
    TimeQueries(*index, query_rows.vectors, std::string("uncorrelated ") + share[s], uncorrelated[s], n_lists, trials);
    TimeQueries(*index, query_rows.vectors, std::string("correlated ") + share[s], correlated[s], n_lists, trials);
  }
  SingleQueries(*index, query_rows.vectors, calls, "list cache on");
  {
    // The same items in an index without the list cache (the default).
    auto uncached = client.CreateIndex("bench-uncached", key,
                                       IndexIVFFlat(dim, n_lists, DistanceMetric::SquaredEuclidean), 0, nullptr);
    uncached->Upsert(data.vectors, Ids(0, n), {}, metadata);
    uncached->TrainIndex(training);
    SingleQueries(*uncached, query_rows.vectors, calls, "list cache off");
  }

  // Summary upkeep share of trained upserts: best and median of 8 batches
  // (the machine may be shared, so single timings vary).
  const uint64_t batch_size = 10000;
  std::vector<double> upserts, summaries;
  for (int b = 0; b < 8; ++b) {
    const Data more = blobs.Draw(batch_size);
    const std::vector<std::string> more_metadata = Metadata(more, blobs.generator());
    ItemBatch batch;
    Matrix<int32_t> codes;
    QuantizeEmbeddingsCpu(codes, more.vectors, index->quantizer->coarse_codebooks, DistanceMetric::SquaredEuclidean);
    batch.input_tokens.assign(codes.data.begin(), codes.data.end());
    batch.metadata = more_metadata;
    start = Clock::now();
    index->UpdateMetadata(batch.metadata, batch);
    summaries.push_back(Since(start));
    start = Clock::now();
    index->Upsert(more.vectors, Ids(n + b * batch_size, batch_size), {}, more_metadata);
    upserts.push_back(Since(start));
  }
  std::sort(upserts.begin(), upserts.end());
  std::sort(summaries.begin(), summaries.end());
  const double best_upsert = upserts.front(), best_summary = summaries.front();
  const double median_upsert = (upserts[3] + upserts[4]) / 2, median_summary = (summaries[3] + summaries[4]) / 2;
  std::printf("trained upsert of %llu items: best %.1f ms, summary upkeep best %.1f ms (%.1f%%); "
              "medians %.1f ms and %.1f ms (%.1f%%)\n",
              static_cast<unsigned long long>(batch_size), 1000 * best_upsert, 1000 * best_summary,
              100 * best_summary / best_upsert, 1000 * median_upsert, 1000 * median_summary,
              100 * median_summary / median_upsert);
  return 0;
}
