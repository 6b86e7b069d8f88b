// A batch's lists may be fetched and scanned a chunk of lists at a time,
// each query keeping its nearest candidates from one chunk to the next. Its
// results must be exactly those of one scan over one merged batch of the
// same lists, ties included (every distance ties with another, ids repeat),
// whatever the chunks, their order, the team or k.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "base/sleeping_team.h"
#include "engine/index_engine.h"
#include "engine/payload_rows.h"
#include "search/search.h"
#include "testing/error_text.h"
#include "testing/index_fixture.h"
#include "testing/index_inspector.h"
#include "testing/same_results.h"
#include "testing/search_data.h"

namespace tavrel::testing {
namespace chunked_batch_test {

const std::vector<int32_t> kInclude = {static_cast<int32_t>(IncludeField::Distance), kIncludeMetadata};

// 40 lists, 7 probed by each query (testing/search_data.h).
using Batch = ScanInput;

Batch RandomBatch(uint64_t dim, bool integer, uint64_t n_queries, uint64_t longest) {
  std::mt19937 generator(11);
  return RandomProbedLists({40, 7, longest, dim, integer, n_queries, 200, 3}, generator);
}

// Lists [begin, end) of the batch as candidates of their own.
CandidateLists ListsOf(const Batch& b, uint64_t begin, uint64_t end) {
  auto part = std::make_shared<CandidateBatch>();
  const uint64_t first = b.batch.token_indices[begin];
  const uint64_t last = b.batch.token_indices[end];
  part->item_ids.assign(b.batch.item_ids.begin() + first, b.batch.item_ids.begin() + last);
  part->metadata.assign(b.batch.metadata.begin() + first, b.batch.metadata.begin() + last);
  for (uint64_t j = begin; j <= end; ++j) part->token_indices.push_back(b.batch.token_indices[j] - first);
  return CandidateLists::Over(part, b.embeddings.data.data() + first * b.embeddings.cols, b.embeddings.cols);
}

// The batch's lists cut at `cuts` (ascending, from 0 to the list count).
struct Cutting {
  std::string name;
  std::vector<uint64_t> cuts;
  bool shuffled;  // chunks handed over out of order
};

QueryResults ScanInChunks(const Batch& b, const Cutting& cutting, uint64_t k, DistanceMetric metric,
                          const RegionPlan& region) {
  const CandidateLists names = ListsOf(b, 0, b.plan.lists.size());
  ChunkedListScan scan(names, b.plan, b.queries, k, metric, kInclude);
  std::vector<uint64_t> chunks(cutting.cuts.size() - 1);
  std::iota(chunks.begin(), chunks.end(), 0);
  if (cutting.shuffled) std::shuffle(chunks.begin(), chunks.end(), std::mt19937(5));
  for (uint64_t c : chunks) {
    const uint64_t begin = cutting.cuts[c];
    scan.Scan(ListsOf(b, begin, cutting.cuts[c + 1]), begin, b.batch.token_indices[begin], region);
  }
  return scan.Finish();
}

// The last data set has few queries and long lists: a team cuts each block
// of queries into parts, scanned apart and merged. (The metrics' kernels are
// the scan's own; each set takes one.)
struct Data {
  uint64_t dim;
  bool integer;
  uint64_t queries;
  uint64_t longest;
  DistanceMetric metric;
};

TEST(ChunkedListScan, GivesTheScanOfTheWholeBatchWhateverTheChunks) {
  SleepingTeam sleeping(true);
  std::vector<uint64_t> every_list(41);
  std::iota(every_list.begin(), every_list.end(), 0);
  const std::vector<Cutting> cuttings = {{"one chunk", {0, 40}, false},
                                         {"a list a chunk, shuffled", every_list, true},
                                         {"uneven chunks, shuffled", {0, 1, 2, 9, 13, 14, 30, 40}, true}};
  for (const Data data : {Data{4, true, 300, 60, DistanceMetric::SquaredEuclidean},
                          Data{37, false, 300, 60, DistanceMetric::Cosine},
                          Data{8, true, 30, 2400, DistanceMetric::Euclidean}}) {
    const Batch b = RandomBatch(data.dim, data.integer, data.queries, data.longest);
    for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{10}}) {
      const QueryResults whole = SearchLists(b.batch, b.embeddings, b.plan, b.queries, k, data.metric, kInclude);
      for (const Cutting& cutting : cuttings) {
        SCOPED_TRACE("width " + std::to_string(data.dim) + ", " + std::to_string(data.queries) + " queries, k " +
                     std::to_string(k) + ", " + cutting.name);
        const auto scan = [&](const RegionPlan& region) { return ScanInChunks(b, cutting, k, data.metric, region); };
        for (int team : {1, 2}) {
          TeamSizeGuard guard(team);
          ExpectSameResults(scan(RegionPlan()), whole);
        }
        ExpectSameResults(scan(RegionPlan::Alone(&sleeping)), whole);
      }
    }
  }
}

// A k beyond the items gives rows as wide as the items, as the whole scan.
TEST(ChunkedListScan, AKBeyondTheItemsGivesEveryProbedItem) {
  const Batch b = RandomBatch(4, true, 5, 3);
  const uint64_t n_items = b.batch.token_indices.back();
  for (uint64_t k : {n_items, n_items + 5, std::numeric_limits<uint64_t>::max()}) {
    SCOPED_TRACE("k " + std::to_string(k));
    const QueryResults chunked = ScanInChunks(b, {"uneven chunks", {0, 3, 20, 21, 40}, true}, k,
                                              DistanceMetric::Cosine, RegionPlan());
    EXPECT_EQ(chunked.top_k, n_items);
    ExpectSameResults(chunked, SearchLists(b.batch, b.embeddings, b.plan, b.queries, k, DistanceMetric::Cosine, kInclude));
  }
}

TEST(ChunkedListScan, BatchesWithoutItemsGiveRowsWithoutSlots) {
  Batch b = RandomBatch(4, true, 5, 3);
  // Every probed list empty.
  for (int32_t& list : b.plan.probes.data) list = 4;
  b.batch.token_indices.assign(41, 0);
  b.batch.item_ids.clear();
  b.batch.metadata.clear();
  const QueryResults empty = ScanInChunks(b, {"one chunk", {0, 40}, false}, 10, DistanceMetric::Cosine, RegionPlan());
  ExpectSameResults(empty, SearchLists(b.batch, b.embeddings, b.plan, b.queries, 10, DistanceMetric::Cosine, kInclude));
  EXPECT_EQ(empty.top_k, 0u);
  EXPECT_EQ(empty.n_queries, 5u);
}

TEST(ChunkedListScan, RefusesChunksOutsideThePlanOrOtherThanTheNames) {
  const Batch b = RandomBatch(4, true, 5, 10);
  const CandidateLists names = ListsOf(b, 0, 40);
  {
    ChunkedListScan scan(names, b.plan, b.queries, 3, DistanceMetric::Cosine, kInclude);
    ExpectThrowWithMessage<std::invalid_argument>([&] { scan.Scan(ListsOf(b, 30, 40), 31, 0); },
                                                  "A chunk of lists reaches beyond the plan's 40 lists");
  }
  {
    ChunkedListScan scan(names, b.plan, b.queries, 3, DistanceMetric::Cosine, kInclude);
    scan.Scan(ListsOf(b, 0, 39), 0, 0);
    const std::string want = "The chunks scanned held " + std::to_string(b.batch.token_indices[39]) +
                             " items, their names " + std::to_string(b.batch.token_indices[40]);
    ExpectThrowWithMessage<std::invalid_argument>([&] { scan.Finish(); }, want);
  }
}

// ---------------------------------------------------------------------------
// The engine's fetch a chunk at a time, and a query through it.

struct EngineCase {
  std::string label;
  DistanceMetric metric;
  bool re_added;  // some ids re-added to other lists: lists may share items
};

void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.label; }

class ChunkedFetch : public ::testing::TestWithParam<EngineCase> {};

constexpr uint64_t kDim = 4;
constexpr uint64_t kLists = 6;

// Lists the index probes for `queries`, and the merged batch of those lists
// scanned at once.
struct Reference {
  ProbeSelection plan;
  QueryResults results;
};

Reference MergedScan(EncryptedIndex& index, const Matrix<float>& queries, uint64_t n_probes, uint64_t top_k,
                     DistanceMetric metric) {
  Reference r;
  SelectProbesCpu(r.plan, queries, index.quantizer->coarse_codebooks, n_probes, metric, 0.0f);
  const CandidateBatch batch = EngineOf(index)->RetrieveItems(r.plan.lists);
  r.results = SearchLists(batch, PayloadVectorView(batch.payloads), r.plan, queries, top_k, metric, kInclude);
  return r;
}

TEST_P(ChunkedFetch, GivesTheResultsOfTheMergedBatch) {
  const EngineCase& c = GetParam();
  Client client = MemoryClient();
  auto index = client.CreateIndex("items", kIndexKey, IndexIVFFlat(kDim, kLists, c.metric), 0, nullptr);
  // Every vector twice, under two ids: every distance ties with another.
  const Matrix<float> base = ClusteredVectors(kLists, 25, kDim, 3);
  const Matrix<float> vectors = UpsertEveryVectorTwice(*index, base);
  index->TrainIndex(Training(20));
  if (c.re_added) {
    Matrix<float> moved = RowsOf(vectors, {0, 1, 2, 3, 4, 5, 6, 7});
    for (float& v : moved.data) v = -v;  // far away: most land in another list
    index->Upsert(moved, NumberedIds(8), {}, {});
  }
  const Matrix<float> queries = ClusteredVectors(kLists, 50, kDim, 9);
  IndexEngine& engine = *EngineOf(*index);
  const auto no_scan = [](const CandidateLists&, uint64_t, uint64_t, const RegionPlan&) {};
  if (c.re_added) {
    // Lists that share an item take the merged batch: the chunk that shows
    // it declines, and every later request declines before any chunk.
    CandidateLists names;
    NameItems name_items;
    EXPECT_FALSE(engine.RetrieveInChunks({0, 1, 2, 3, 4, 5}, no_scan, names, name_items));
  }

  // Chunks of an eighth of the request at the least (each list a chunk
  // here but for small ones), and one chunk.
  for (uint64_t chunk_bytes : {uint64_t{1}, std::numeric_limits<uint64_t>::max()}) {
    engine.set_fetch_chunk_bytes(chunk_bytes);
    for (uint64_t n_probes : {uint64_t{1}, uint64_t{2}, kLists}) {
      for (uint64_t top_k : {uint64_t{7}, uint64_t{1000}}) {
        SCOPED_TRACE("chunk bytes " + std::to_string(chunk_bytes) + ", n_probes " + std::to_string(n_probes) +
                     ", top_k " + std::to_string(top_k));
        const Reference want = MergedScan(*index, queries, n_probes, top_k, c.metric);
        CandidateLists names;
        NameItems name_items;
        ChunkedListScan scan(names, want.plan, queries, top_k, c.metric, kInclude);
        std::vector<uint64_t> chunk_lists;
        uint64_t next_item = 0;
        const bool chunked = engine.RetrieveInChunks(
            want.plan.lists,
            [&](const CandidateLists& chunk, uint64_t first_list, uint64_t first_item, const RegionPlan& region) {
              EXPECT_EQ(first_list, std::accumulate(chunk_lists.begin(), chunk_lists.end(), uint64_t{0}));
              EXPECT_EQ(first_item, next_item);
              chunk_lists.push_back(chunk.n_lists());
              next_item += chunk.size();
              scan.Scan(chunk, first_list, first_item, region);
            },
            names, name_items);
        EXPECT_EQ(chunked, !c.re_added);
        if (chunked) {
          const uint64_t planned = want.plan.lists.size();
          if (chunk_bytes == 1) {
            EXPECT_GE(chunk_lists.size(), std::min<uint64_t>(planned, 2));
            EXPECT_LE(chunk_lists.size(), planned);
          } else {
            EXPECT_EQ(chunk_lists.size(), 1u);
          }
          // No item is named before the results' items are.
          ASSERT_TRUE(name_items);
          for (uint64_t i = 0; i < names.size(); ++i) ASSERT_EQ(names.Id(i), "") << "item " << i;
          ExpectSameResults(scan.Finish(name_items), want.results);
        } else {
          EXPECT_TRUE(chunk_lists.empty());
        }
        const QueryParams params{top_k, n_probes, kInclude, false, ""};
        ExpectSameResults(index->Query(queries, params), want.results);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChunkedFetch,
                         ::testing::Values(EngineCase{"Squared", DistanceMetric::SquaredEuclidean, false},
                                           EngineCase{"Euclidean", DistanceMetric::Euclidean, false},
                                           EngineCase{"Cosine", DistanceMetric::Cosine, false},
                                           EngineCase{"SharedItems", DistanceMetric::SquaredEuclidean, true}),
                         [](const auto& info) { return info.param.label; });

TEST(ChunkedFetch, TheListCacheTakesTheWholeFetch) {
  Client client = MemoryClient();
  auto index = client.CreateIndex("items", kIndexKey, IndexIVFFlat(kDim, kLists, DistanceMetric::Cosine), kLists,
                                  nullptr);
  UpsertEveryVectorTwice(*index, ClusteredVectors(kLists, 10, kDim, 3));
  index->TrainIndex(Training(20));
  CandidateLists names;
  NameItems name_items;
  bool handed_over = false;
  EXPECT_FALSE(EngineOf(*index)->RetrieveInChunks(
      {0, 1, 2}, [&](const CandidateLists&, uint64_t, uint64_t, const RegionPlan&) { handed_over = true; }, names,
      name_items));
  EXPECT_FALSE(handed_over);
}

}  // namespace chunked_batch_test
}  // namespace tavrel::testing
