// The cryptographic floor of a cold query, beside the cold query itself:
//   cold_floor_bench DATA QUERIES n dim n_lists l2|cosine n_probes calls [cold]
// DATA and QUERIES hold raw float32 rows (n x dim, and any number x dim).
// Trains a codebook on DATA (100 passes of 2048), adds the items (ids "0",
// "1", ...) to an engine on in-memory stores with the list cache off, then
// for `calls` queries, one per call:
//   cold     SelectProbesCpu + IndexEngine::RetrieveScored + SearchScored
//            (RetrieveLists + SearchLists when the lists may share an
//            item), top_k 10: the native cold query, as a query without a
//            filter runs it
//   labels   DeriveListLabels for the lists that query probes
//   decrypt  DecryptEach of the records of those lists (built beforehand
//            with the same ids, vectors and lengths)
//   floor    labels + decrypt
//   long     one GcmContext::Open, on one thread, of a single blob as long
//            as those records together: the cipher's own cost of their bytes
// Prints `key value` lines: p50 and p99 of each in milliseconds, the
// median number of candidates, and per record (median over the calls):
// the cold query's core time (its time times the team size), the long
// buffer's time, and the first over the second. With `cold` only the cold query runs (for a
// profiler: nothing else in the loop). Team size: OMP_NUM_THREADS.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "assigned_items.h"
#include "core/logger.h"
#include "engine/codec.h"
#include "engine/crypto/crypto.h"
#include "engine/crypto/gcm.h"
#include "engine/index_engine.h"
#include "engine/labels.h"
#include "search/search.h"

using namespace tavrel;

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Matrix<float> ReadRows(const char* path, uint64_t dim) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(1);
  }
  const uint64_t bytes = static_cast<uint64_t>(in.tellg());
  Matrix<float> rows(bytes / (dim * sizeof(float)), dim);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(rows.data.data()), static_cast<std::streamsize>(rows.data.size() * sizeof(float)));
  return rows;
}

// Milliseconds of one thread opening a single blob that holds the bytes of
// `records` (sealed beforehand, not timed).
double LongBufferMs(const std::vector<std::vector<uint8_t>>& records, const uint8_t* key) {
  std::vector<uint8_t> plaintext;
  for (const std::vector<uint8_t>& record : records) plaintext.insert(plaintext.end(), record.begin(), record.end());
  std::vector<uint8_t> blob(plaintext.size() + kBlobOverhead);
  GcmContext gcm(key, 1);
  if (gcm.Seal(plaintext.data(), plaintext.size(), blob.data()) != nullptr) std::abort();
  const auto start = Clock::now();
  if (gcm.Open(blob.data(), blob.size(), plaintext.data()) != nullptr) std::abort();
  return MsSince(start);
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(values.size())));
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  const bool cold_only = argc == 10 && std::string(argv[9]) == "cold";
  if (argc != 9 && !cold_only) {
    std::fprintf(stderr, "usage: %s DATA QUERIES n dim n_lists l2|cosine n_probes calls [cold]\n", argv[0]);
    return 2;
  }
  const uint64_t dim = std::strtoull(argv[4], nullptr, 10);
  const uint64_t n_lists = std::strtoull(argv[5], nullptr, 10);
  const DistanceMetric metric =
      std::string(argv[6]) == "cosine" ? DistanceMetric::Cosine : DistanceMetric::SquaredEuclidean;
  const uint64_t n_probes = std::strtoull(argv[7], nullptr, 10);
  const uint64_t calls = std::strtoull(argv[8], nullptr, 10);
  const Matrix<float> data = ReadRows(argv[1], dim);
  const Matrix<float> queries = ReadRows(argv[2], dim);

  const QuantizerTrainingConfig config = BenchTrainingConfig(n_lists);
  const std::vector<Codebook> codebooks = TrainQuantizersCpu(data, config, metric);
  Matrix<int32_t> codes;
  QuantizeEmbeddingsCpu(codes, data, codebooks, metric);

  ItemBatch items = ItemsOfLists(data, codes);
  IndexEngineParams params;
  params.index_name = "floor";
  for (size_t i = 0; i < params.index_key.size(); ++i) params.index_key[i] = static_cast<uint8_t>(5 * i + 3);
  const DBConfig memory{Location::MEMORY, std::nullopt, std::nullopt};
  params.index_location = params.config_location = params.items_location = params.data_location = memory;
  params.cpu_threads = 0;
  params.max_cache_size = 0;
  params.vocab_size = static_cast<int32_t>(n_lists);
  params.payload_size = dim * sizeof(float);
  IndexEngine engine(params, &Logger::Instance());
  engine.AddItems(items);

  // Seeds of the same shape as the engine's: the cost of a label does not
  // depend on the key it is derived under.
  const std::vector<ListSeed> seeds = DeriveListSeeds(n_lists, params.index_key.data(), params.index_key.data());
  std::vector<double> cold, labels_ms, decrypt_ms, floor, candidates, long_ms, cold_record_ns, long_record_ns;
  std::vector<uint64_t> labels, masks;
  for (uint64_t call = 0; call < calls; ++call) {
    Matrix<float> query(1, dim);
    std::memcpy(query.Row(0), queries.Row(call % queries.rows), dim * sizeof(float));

    auto start = Clock::now();
    ProbeSelection plan;
    SelectProbesCpu(plan, query, codebooks, n_probes, metric, 0.0f);
    // As a query without a filter runs it: scored while fetched, or (when
    // the lists may share an item) fetched and scanned.
    const LoneQueryScore score(query.Row(0), dim, metric);
    IndexEngine::ScoredLists scored;
    const QueryResults results =
        engine.RetrieveScored(plan.lists, [&score](const uint8_t* payload) { return score(payload); }, scored)
            ? SearchScored(scored.lists, scored.scores, plan, query, 10, metric, {0}, scored.name_items)
            : SearchLists(engine.RetrieveLists(plan.lists), plan, query, 10, metric, {0});
    cold.push_back(MsSince(start));
    (void)results;
    if (cold_only) continue;
    const CandidateBatch batch = engine.RetrieveItems(plan.lists);  // the same rows (not timed)

    // The same lists' records, encrypted again (not timed).
    std::vector<std::vector<uint8_t>> records(batch.item_ids.size());
    for (size_t r = 0; r < records.size(); ++r) {
      PutDataRecord(&records[r], batch.item_ids[r], 0, ByteView(batch.payloads.Row(r), batch.payloads.cols),
                    batch.metadata[r]);
    }
    const std::vector<std::vector<uint8_t>> blobs = BatchEncrypt(records, params.index_key.data());
    std::vector<uint32_t> counts;
    for (uint32_t list : plan.lists) counts.push_back(engine.counters()[list]);

    start = Clock::now();
    DeriveListLabels(seeds, 32, plan.lists, counts, labels, masks);
    labels_ms.push_back(MsSince(start));
    start = Clock::now();
    DecryptEach(blobs, params.index_key.data(), [](uint64_t, const uint8_t*, uint64_t) {});
    decrypt_ms.push_back(MsSince(start));
    floor.push_back(labels_ms.back() + decrypt_ms.back());
    candidates.push_back(static_cast<double>(batch.item_ids.size()));
    long_ms.push_back(LongBufferMs(records, params.index_key.data()));
    if (!records.empty()) {
      const double per_record = 1e6 / static_cast<double>(records.size());
      cold_record_ns.push_back(cold.back() * per_record * omp_get_max_threads());
      long_record_ns.push_back(long_ms.back() * per_record);
    }
  }
  std::printf("threads %d\n", omp_get_max_threads());
  if (cold_only) {
    std::printf("native_cold_p50_ms %.4f\nnative_cold_p99_ms %.4f\n", Percentile(cold, 50), Percentile(cold, 99));
    return 0;
  }
  std::printf("candidates_p50 %.0f\n", Percentile(candidates, 50));
  const struct {
    const char* name;
    const std::vector<double>& values;
  } series[] = {{"native_cold", cold}, {"labels", labels_ms}, {"decrypt", decrypt_ms}, {"floor", floor},
                {"long_buffer", long_ms}};
  for (const auto& s : series) {
    std::printf("%s_p50_ms %.4f\n%s_p99_ms %.4f\n", s.name, Percentile(s.values, 50), s.name,
                Percentile(s.values, 99));
  }
  if (!cold_record_ns.empty()) {
    const double cold_ns = Percentile(cold_record_ns, 50);
    const double long_ns = Percentile(long_record_ns, 50);
    std::printf("native_cold_record_core_ns %.1f\nlong_buffer_record_ns %.1f\n", cold_ns, long_ns);
    std::printf("native_cold_record_vs_long_buffer %.2f\n", cold_ns / long_ns);
  }
  return 0;
}
