/*
 * Tests SearchLists, which scans the lists each query probes and keeps its k nearest items,
 * breaking ties in distance by id and then by metadata. Its results are compared with two oracles.
 * The first is a float64 oracle that states the holder's admission rule. The second is a
 * one-at-a-time heap scan over the same distance kernels, and it must match bit for bit. Both are
 * checked across thread counts, sleeping teams, awake fetch teams and the scored-item path
 * SearchScored. Other tests cover tie and NaN rules, a zero-copy view of payload bytes, the empty
 * and zero-k cases, k beyond 32 bits, and exact refusal messages, including which checks come
 * first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/sleeping_team.h"
#include "engine/payload_rows.h"
#include "search/pair_distances.h"
#include "search/search.h"
#include "testing/error_text.h"
#include "testing/search_data.h"

namespace tavrel {
namespace search_list_scan_test {

using namespace testing;

// Only the list holding kIncludeMetadata gets filled metadata rows. kWithoutMetadata yields empty
// metadata rows.
const std::vector<int32_t> kWithMetadata = {0, kIncludeMetadata};
const std::vector<int32_t> kWithoutMetadata = {0};

struct ScanInput {
  CandidateBatch batch;
  Matrix<float> embeddings;
  Matrix<float> queries;
  ProbeSelection plan;
};

// Every query probes list 0, which holds every item, as on an untrained index.
ProbeSelection SingleListPlan(uint64_t n_queries) {
  ProbeSelection plan;
  plan.n_queries = n_queries;
  plan.lists = {0};
  plan.probes = Matrix<int32_t>(n_queries, 1);
  return plan;
}

// The offsets bound the lists: list l holds items from offsets[l] up to, but not including,
// offsets[l+1].
CandidateBatch BatchOf(std::vector<std::string> ids, std::vector<uint64_t> offsets,
                       std::vector<std::string> metadata) {
  CandidateBatch batch;
  batch.item_ids = std::move(ids);
  batch.token_indices = std::move(offsets);
  batch.metadata = std::move(metadata);
  return batch;
}

// 60 items in five lists (one empty), seven queries (the first all zeros).
// Integer data makes every sum exact, so equal distances are true ties; a few
// items repeat an earlier vector, two of them under the same id with other
// metadata. Ids follow no order of position.
ScanInput MakeInput(bool integer_data, bool trained_plan) {
  constexpr uint64_t kItems = 60, kQueries = 7, kDim = 6;
  ScanInput in;
  in.embeddings = integer_data ? IntegerMatrix(kItems, kDim, 5, -2, 2) : RandomMatrix(kItems, kDim, 5);
  in.queries = integer_data ? IntegerMatrix(kQueries, kDim, 6, -2, 2) : RandomMatrix(kQueries, kDim, 6);
  // Query 0 is all zeros, so under cosine every item is at distance 1 from it and they all tie.
  std::fill_n(in.queries.Row(0), kDim, 0.0f);

  std::vector<int> names(kItems);
  // The ids item-100 to item-159 are shuffled with a fixed seed, so sorting by id differs from
  // sorting by position.
  std::iota(names.begin(), names.end(), 100);
  std::shuffle(names.begin(), names.end(), std::mt19937(7));
  for (uint64_t i = 0; i < kItems; ++i) {
    in.batch.item_ids.push_back("item-" + std::to_string(names[i]));
    // Every third item has empty metadata.
    in.batch.metadata.push_back(i % 3 == 0 ? "" : "{\"n\": " + std::to_string(i) + "}");
  }
  if (integer_data) {
    // Items 40 and 41 take item 3's vector, 55 takes item 20's, and 13 takes item 12's. Each copy
    // then ties exactly with its source.
    for (auto [copy, from] : {std::pair<uint64_t, uint64_t>{40, 3}, {41, 3}, {55, 20}, {13, 12}}) {
      std::copy_n(in.embeddings.Row(from), kDim, in.embeddings.Row(copy));
    }
    // Items 40 and 41 now share both id and vector, so only the metadata orders them. Item 41's
    // "a" comes before item 40's "b" even though item 41 is scanned later.
    in.batch.item_ids[41] = in.batch.item_ids[40];  // same id and vector, other metadata
    in.batch.metadata[40] = "{\"n\": \"b\"}";
    in.batch.metadata[41] = "{\"n\": \"a\"}";
  }

  if (trained_plan) {
    // These offsets give list sizes 12, 0, 20, 7 and 21, so list 1 is empty.
    in.batch.token_indices = {0, 12, 12, 32, 39, 60};
    in.plan.n_queries = kQueries;
    in.plan.lists = {0, 1, 2, 3, 4};
    in.plan.probes = Matrix<int32_t>(kQueries, 3);
    for (uint64_t q = 0; q < kQueries; ++q) {
      // Query q probes lists (q + 2c) % 5 in column order c. For example, query 0 probes lists 0,
      // 2 and 4, and query 1 probes lists 1, 3 and 0, starting with the empty list.
      for (uint64_t c = 0; c < 3; ++c) in.plan.probes.Row(q)[c] = static_cast<int32_t>((q + 2 * c) % 5);
    }
  } else {
    in.batch.token_indices = {0, kItems};
    in.plan = SingleListPlan(kQueries);
  }
  return in;
}

// rank and distance differ only for cosine on integer data. There the ranking follows the scan's
// float bits, while the reported value is checked against float64.
struct Hit {
  double rank;      // what the ranking compares
  double distance;  // float64 reference of the reported value
  std::string id;
  std::string metadata;
};

// Orders by rank, then id, then metadata. This is the order both the expected and the reported
// rows use.
bool HitLess(const Hit& a, const Hit& b) {
  return std::tie(a.rank, a.id, a.metadata) < std::tie(b.rank, b.id, b.metadata);
}

// With integer data every sum is an exact integer in any order, and the
// ranking value is the float formula over those sums, bit for bit: vectors
// whose cosines agree in real numbers may still differ in the last float
// bit, and ties must be the ones the scan sees. Other data ranks by the
// float64 reference, far from any near-tie.
double RankValue(DistanceMetric metric, const float* q, const float* x, uint64_t n, bool integer_data) {
  const double reference = ReferenceDistance(metric, q, x, n);
  if (!integer_data || metric != DistanceMetric::Cosine) return reference;
  double dot = 0, qq = 0, xx = 0;
  for (uint64_t t = 0; t < n; ++t) {
    dot += double(q[t]) * x[t];
    qq += double(q[t]) * q[t];
    xx += double(x[t]) * x[t];
  }
  // The square roots and their product are taken in float, as the scan would do. For the zero
  // query qq is 0, so every item ranks 1.
  const float norms = std::sqrt(float(qq)) * std::sqrt(float(xx));
  return norms == 0.0f ? 1.0f : 1.0f - float(dot) / norms;
}

// Float64 oracle of one row. Items nearer than the k-th smallest distance
// are all kept. At that boundary distance the holder admits items only until
// k items at or below it have arrived (an equal distance never displaces a
// kept item), and of those admitted it keeps the smallest by (id, metadata).
std::vector<Hit> ExpectedRow(const ScanInput& in, uint64_t q, uint64_t k, DistanceMetric metric,
                             bool integer_data) {
  std::vector<Hit> seen;  // in scan order: probed lists in column order, items ascending
  for (uint64_t c = 0; c < in.plan.probes.cols; ++c) {
    const uint64_t list = in.plan.probes.Row(q)[c];
    for (uint64_t i = in.batch.token_indices[list]; i < in.batch.token_indices[list + 1]; ++i) {
      const float* query = in.queries.Row(q);
      const float* item = in.embeddings.Row(i);
      const uint64_t dim = in.queries.cols;
      seen.push_back({RankValue(metric, query, item, dim, integer_data),
                      ReferenceDistance(metric, query, item, dim), in.batch.item_ids[i],
                      in.batch.metadata[i]});
    }
  }
  // With k above the number of probed items, every probed item is kept.
  const uint64_t kept_count = std::min<uint64_t>(k, seen.size());
  if (kept_count == 0) return {};
  std::vector<double> sorted;
  for (const Hit& h : seen) sorted.push_back(h.rank);
  std::sort(sorted.begin(), sorted.end());
  // The boundary is the kept_count-th smallest rank. Only items at exactly this rank compete for
  // the last slots.
  const double boundary = sorted[kept_count - 1];

  std::vector<Hit> kept, admitted_at_boundary;
  uint64_t at_or_below = 0;
  for (const Hit& h : seen) {
    if (h.rank < boundary) kept.push_back(h);
    // at_or_below is read before it is incremented, so a boundary item gets in only while fewer
    // than kept_count items at or below the boundary have arrived. For example, take ranks 1, 1,
    // 0.5 and k 2. The boundary is 1, both 1s are admitted, the 0.5 is kept outright, and of the
    // two 1s only the smaller id survives the resize.
    if (h.rank == boundary && at_or_below < kept_count) admitted_at_boundary.push_back(h);
    if (h.rank <= boundary) ++at_or_below;
  }
  std::sort(admitted_at_boundary.begin(), admitted_at_boundary.end(), HitLess);
  admitted_at_boundary.resize(kept_count - kept.size());
  kept.insert(kept.end(), admitted_at_boundary.begin(), admitted_at_boundary.end());
  std::sort(kept.begin(), kept.end(), HitLess);
  // Ranking uses squared distances, and the square root does not change their order, so only the
  // reported value is rooted.
  if (metric == DistanceMetric::Euclidean) {
    for (Hit& h : kept) h.distance = std::sqrt(h.distance);
  }
  return kept;
}

// The distances are compared with EXPECT_EQ, so the two results must agree to the last bit, not
// merely within a tolerance.
void ExpectSameResults(const QueryResults& a, const QueryResults& b) {
  EXPECT_EQ(a.n_queries, b.n_queries);
  EXPECT_EQ(a.top_k, b.top_k);
  EXPECT_EQ(a.ids.data, b.ids.data);
  EXPECT_EQ(a.distances.data, b.distances.data);
  EXPECT_EQ(a.counts, b.counts);
  EXPECT_EQ(a.metadata, b.metadata);
}

struct ScanCase {
  std::string name;
  DistanceMetric metric;
  bool integer_data;
  bool trained_plan;
  uint64_t top_k;
  bool include_metadata;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ListScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ListScanTest, EqualsBruteForceWithAnyTeamSize) {
  const ScanCase& c = GetParam();
  const ScanInput in = MakeInput(c.integer_data, c.trained_plan);
  const auto& include = c.include_metadata ? kWithMetadata : kWithoutMetadata;
  const auto [one_thread, eight_threads] = WithOneAndEightThreads([&] {
    return SearchLists(in.batch, in.embeddings, in.plan, in.queries, c.top_k, c.metric, include);
  });
  ExpectSameResults(one_thread, eight_threads);

  const QueryResults& r = eight_threads;
  // k is clipped to the batch's 60 items. For example, KAboveBatchOneList asks for 1000 and gets a
  // row width of 60.
  const uint64_t k = std::min<uint64_t>(c.top_k, in.batch.item_ids.size());
  ASSERT_EQ(r.n_queries, in.plan.n_queries);
  // The reported top_k is the clipped value, not the requested one.
  ASSERT_EQ(r.top_k, k);
  ASSERT_EQ(r.ids.rows, r.n_queries);
  ASSERT_EQ(r.ids.cols, k);
  ASSERT_EQ(r.distances.cols, k);
  ASSERT_EQ(r.metadata.size(), r.n_queries);
  for (uint64_t q = 0; q < r.n_queries; ++q) {
    const std::vector<Hit> expected = ExpectedRow(in, q, c.top_k, c.metric, c.integer_data);
    // The count can fall short of k when the probed lists hold fewer items. For KAboveListsHeld,
    // query 0 probes lists 0, 2 and 4, which hold 12 + 20 + 21 = 53 items.
    ASSERT_EQ(r.counts[q], static_cast<int32_t>(expected.size())) << "query " << q;
    ASSERT_EQ(r.metadata[q].size(), c.include_metadata ? k : 0u);
    for (uint64_t s = 0; s < k; ++s) {
      const bool filled = s < expected.size();
      // Slots past the count hold an empty id and a distance of 0.
      EXPECT_EQ(r.ids.Row(q)[s], filled ? expected[s].id : "") << "query " << q << " slot " << s;
      if (filled) {
        // The scan works in float32, so it is held only to a relative 1e-5 plus an absolute 1e-6
        // from the float64 value.
        EXPECT_NEAR(r.distances.Row(q)[s], expected[s].distance, 1e-5 * expected[s].distance + 1e-6)
            << "query " << q << " slot " << s;
      } else {
        EXPECT_EQ(r.distances.Row(q)[s], 0.0f);
      }
      if (c.include_metadata) {
        EXPECT_EQ(r.metadata[q][s], filled ? expected[s].metadata : "") << "query " << q << " slot " << s;
      }
    }
  }
}

// Metrics, integer and float data, one list or a trained plan, metadata on or off, and k from 1 to
// far above the item count are each covered by at least one case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListScanTest,
    ::testing::Values(
        ScanCase{"SquaredTiesOneList", DistanceMetric::SquaredEuclidean, true, false, 5, true},
        ScanCase{"SquaredTiesLists", DistanceMetric::SquaredEuclidean, true, true, 5, true},
        ScanCase{"EuclideanTiesLists", DistanceMetric::Euclidean, true, true, 9, false},
        ScanCase{"CosineTiesLists", DistanceMetric::Cosine, true, true, 4, true},
        ScanCase{"CosineTiesOneList", DistanceMetric::Cosine, true, false, 17, false},
        ScanCase{"SquaredOneResult", DistanceMetric::SquaredEuclidean, true, true, 1, true},
        ScanCase{"SquaredAllItems", DistanceMetric::SquaredEuclidean, true, false, 60, true},
        ScanCase{"KAboveBatchOneList", DistanceMetric::Euclidean, true, false, 1000, true},
        ScanCase{"KAboveListsHeld", DistanceMetric::Cosine, true, true, 1000, true},
        ScanCase{"FloatsSquared", DistanceMetric::SquaredEuclidean, false, true, 8, true},
        ScanCase{"FloatsEuclidean", DistanceMetric::Euclidean, false, false, 12, false},
        ScanCase{"FloatsCosine", DistanceMetric::Cosine, false, true, 7, true}),
    [](const auto& info) { return info.param.name; });

// The scan as the holder's rule states it, one query at a time: the query's
// lists in column order, items ascending, into a max-heap of k entries by
// (distance, id, metadata) that only a strictly smaller distance enters once
// full. Distances come from the same kernels, one item at a time.
QueryResults SequentialScan(const ScanInput& in, uint64_t k, DistanceMetric metric) {
  // The same kernels as the scan are used, so the expected distances are bit-identical and ties
  // fall where the scan sees them.
  const PairKernels& kernels = FastestPairKernels();
  const uint64_t dim = in.queries.cols;
  QueryResults r(in.plan.n_queries, k);
  struct Entry {
    float distance;
    std::string id;
    std::string metadata;
    bool operator<(const Entry& o) const { return std::tie(distance, id, metadata) < std::tie(o.distance, o.id, o.metadata); }
  };
  for (uint64_t q = 0; q < in.plan.n_queries; ++q) {
    const float* query = in.queries.Row(q);
    // The query's squared norm is computed once and passed to every cosine call for that query.
    const float query_norm = kernels.squared_norm(query, dim);
    std::vector<Entry> heap;
    for (uint64_t c = 0; c < in.plan.probes.cols; ++c) {
      const uint64_t list = in.plan.probes.Row(q)[c];
      for (uint64_t i = in.batch.token_indices[list]; i < in.batch.token_indices[list + 1]; ++i) {
        float d;
        if (metric == DistanceMetric::Cosine) {
          kernels.cosine(query, query_norm, in.embeddings.Row(i), 1, dim, &d);
        } else {
          kernels.squared(query, in.embeddings.Row(i), 1, dim, &d);
        }
        Entry entry{d, in.batch.item_ids[i], in.batch.metadata[i]};
        if (heap.size() < k) {
          heap.push_back(std::move(entry));
          std::push_heap(heap.begin(), heap.end());
        } else if (d < heap.front().distance) {
          std::pop_heap(heap.begin(), heap.end());
          heap.back() = std::move(entry);
          std::push_heap(heap.begin(), heap.end());
        }
      }
    }
    // An ascending sort by the full tuple gives the reported order, with ties ordered by id and
    // then metadata.
    std::sort(heap.begin(), heap.end());
    // The metadata row always has k entries, empty beyond the count, as the scan reports it.
    r.metadata[q].assign(k, "");
    for (uint64_t s = 0; s < heap.size(); ++s) {
      r.ids.Row(q)[s] = heap[s].id;
      r.distances.Row(q)[s] = metric == DistanceMetric::Euclidean ? std::sqrt(heap[s].distance) : heap[s].distance;
      r.metadata[q][s] = heap[s].metadata;
    }
    r.counts[q] = static_cast<int32_t>(heap.size());
  }
  return r;
}

// Many queries, so that the scan groups them into blocks and scans each block
// list by list: the result must still be each query's own scan in column
// order, bit for bit. Coordinates of -1, 0 and 1 in four dimensions make
// exact ties common; float coordinates in wider vectors check that a run
// scored by several queries of a block (cosine: its item norms summed once)
// gets the distances each query alone would; ids repeat across items with
// other metadata; lists differ in size (some are empty) and every query
// probes seven of them in its own order. The last data set has few queries
// and long lists: enough work for a team, whose one block is cut into parts
// scanned apart and merged.
TEST(ListScanTest, ManyQueriesGiveEachQuerysOwnScanInColumnOrder) {
  // The team is built once and reused by the sleeping-team calls below.
  SleepingTeam sleeping(true);
  struct Data {
    uint64_t dim;
    bool integer;
    uint64_t queries;
    uint64_t longest_list;
  };
  // The data sets are: four-wide integer coordinates with many exact ties, two float widths, and a
  // last set with 30 queries over lists of up to 2400 items.
  for (const Data data : {Data{4, true, 300, 60}, Data{37, false, 300, 60}, Data{128, false, 300, 60},
                          Data{128, true, 30, 2400}}) {
    SCOPED_TRACE("width " + std::to_string(data.dim) + ", " + std::to_string(data.queries) + " queries");
    constexpr uint64_t kLists = 40, kProbes = 7;
    const uint64_t kQueries = data.queries;
    std::mt19937 generator(2024);
    ScanInput in;
    in.batch.token_indices = {0};
    for (uint64_t l = 0; l < kLists; ++l) {
      // Lists 4, 13, 22 and 31 satisfy l % 9 == 4 and are empty. The others hold between 1 and
      // longest_list items.
      const uint64_t size =
          l % 9 == 4 ? 0 : std::uniform_int_distribution<uint64_t>(1, data.longest_list)(generator);
      in.batch.token_indices.push_back(in.batch.token_indices.back() + size);
    }
    const uint64_t n_items = in.batch.token_indices.back();
    in.embeddings = data.integer ? IntegerMatrix(n_items, data.dim, 31, -1, 1) : RandomMatrix(n_items, data.dim, 31);
    in.queries = data.integer ? IntegerMatrix(kQueries, data.dim, 32, -1, 1) : RandomMatrix(kQueries, data.dim, 32);
    // Ids come from 251 values, so repeated ids are common. Metadata takes one of four texts, one
    // of them empty.
    std::uniform_int_distribution<int> id_of(0, 250), metadata_of(0, 3);
    for (uint64_t i = 0; i < n_items; ++i) {
      in.batch.item_ids.push_back("id-" + std::to_string(id_of(generator)));
      const int m = metadata_of(generator);
      in.batch.metadata.push_back(m == 0 ? "" : "{\"m\": " + std::to_string(m) + "}");
    }
    in.plan.n_queries = kQueries;
    in.plan.lists.resize(kLists);
    std::iota(in.plan.lists.begin(), in.plan.lists.end(), 0u);
    in.plan.probes = Matrix<int32_t>(kQueries, kProbes);
    std::vector<int32_t> lists(kLists);
    std::iota(lists.begin(), lists.end(), 0);
    for (uint64_t q = 0; q < kQueries; ++q) {
      // Each query takes the first seven lists of a fresh shuffle, so every query probes its own
      // lists in its own order.
      std::shuffle(lists.begin(), lists.end(), generator);
      std::copy_n(lists.begin(), kProbes, in.plan.probes.Row(q));
    }

    for (DistanceMetric metric : {DistanceMetric::SquaredEuclidean, DistanceMetric::Euclidean, DistanceMetric::Cosine}) {
      for (uint64_t k : {1, 4, 10, 40, 400}) {
        SCOPED_TRACE("metric " + std::to_string(static_cast<int>(metric)) + " k " + std::to_string(k));
        const auto [one_thread, eight_threads] = WithOneAndEightThreads([&] {
          return SearchLists(in.batch, in.embeddings, in.plan, in.queries, k, metric, kWithMetadata);
        });
        // The sequential oracle needs k clipped to the item count, as the scan clips it.
        const QueryResults expected = SequentialScan(in, std::min<uint64_t>(k, n_items), metric);
        ExpectSameResults(one_thread, expected);
        ExpectSameResults(eight_threads, expected);
        // And on a team of sleeping workers, as on a busy machine.
        const CandidateLists lists = CandidateLists::Over(
            std::shared_ptr<const CandidateBatch>(std::shared_ptr<const CandidateBatch>(), &in.batch),
            in.embeddings.data.data(), data.dim);
        ExpectSameResults(
            SearchLists(lists, in.plan, in.queries, k, metric, kWithMetadata, RegionPlan::Alone(&sleeping)),
            expected);
      }
    }
  }
}

// One query over lists a team has just fetched may be scanned in parts by
// that team (when the CPUs are idle), or by sleeping workers (when they are
// busy); its result is the one-thread scan's, bit for bit, ties included
// (integer coordinates).
TEST(ListScanTest, OneQueryOverListsAFetchTeamLeftAwakeGivesTheOneThreadResult) {
  // Seven lists of 4000 items, 128 wide, give one query enough items to be split into parts.
  constexpr uint64_t kLists = 7, kPerList = 4000, kDim = 128;
  auto batch = std::make_shared<CandidateBatch>();
  batch->token_indices = {0};
  for (uint64_t l = 0; l < kLists; ++l) batch->token_indices.push_back((l + 1) * kPerList);
  const uint64_t n_items = kLists * kPerList;
  // Ids repeat every 5000 items, so items 0 and 5000 both carry id-0 and can tie on id.
  for (uint64_t i = 0; i < n_items; ++i) batch->item_ids.push_back("id-" + std::to_string(i % 5000));
  batch->metadata.assign(n_items, "");
  const Matrix<float> embeddings = IntegerMatrix(n_items, kDim, 41, -1, 1);
  const Matrix<float> query = IntegerMatrix(1, kDim, 42, -1, 1);
  ProbeSelection plan;
  plan.n_queries = 1;
  plan.lists.resize(kLists);
  std::iota(plan.lists.begin(), plan.lists.end(), 0u);
  plan.probes = Matrix<int32_t>(1, kLists);
  // The query probes the lists in reverse, 6 down to 0, so column order differs from list order.
  for (uint64_t l = 0; l < kLists; ++l) plan.probes.data[l] = static_cast<int32_t>(kLists - 1 - l);
  const CandidateLists lists = CandidateLists::Over(batch, embeddings.data.data(), kDim);
  RegionPlan after_fetch;
  after_fetch.team_awake = true;
  SleepingTeam sleeping(true);
  for (DistanceMetric metric : {DistanceMetric::SquaredEuclidean, DistanceMetric::Cosine}) {
    for (uint64_t k : {1, 10, 300}) {
      SCOPED_TRACE("metric " + std::to_string(static_cast<int>(metric)) + " k " + std::to_string(k));
      const auto [one_thread, eight_threads] =
          WithOneAndEightThreads([&] { return SearchLists(lists, plan, query, k, metric, kWithMetadata, after_fetch); });
      ExpectSameResults(one_thread, eight_threads);
      // In parts on a team of sleeping workers, as on a busy machine.
      RegionPlan on_sleeping = after_fetch;
      // The copy keeps team_awake and adds the sleeping team, and the result must still equal the
      // one-thread scan.
      on_sleeping.sleeping = &sleeping;
      ExpectSameResults(SearchLists(lists, plan, query, k, metric, kWithMetadata, on_sleeping), one_thread);
    }
  }
}

// A query whose items were scored one by one as they were fetched must get
// exactly the scan's results: the same distances, ties and metadata, also
// when the ids and metadata are filled in only for the items the result is
// chosen from.
TEST(ListScanTest, OneQueryScoredItemByItemGivesTheScansResults) {
  for (const bool integer_data : {true, false}) {
    const ScanInput in = MakeInput(integer_data, /*trained_plan=*/true);
    const uint64_t dim = in.embeddings.cols;
    const auto batch = std::make_shared<CandidateBatch>(in.batch);
    const CandidateLists with_vectors = CandidateLists::Over(batch, in.embeddings.data.data(), dim);
    // No vectors are given here, so the search can rely only on the precomputed scores.
    const CandidateLists without_vectors = CandidateLists::Over(batch, nullptr, dim);
    // The same items with empty ids and texts until named.
    const auto unnamed = std::make_shared<CandidateBatch>(in.batch);
    const CandidateLists named_later = CandidateLists::Over(unnamed, nullptr, dim);
    uint64_t most_named = 0;
    // Each call clears every id and text, then restores only the requested items. An item the
    // search reads without asking for it would show empty and change the result. The largest
    // request is recorded.
    const NameItems name = [&](const std::vector<uint64_t>& items) {
      for (std::string& id : unnamed->item_ids) id.clear();
      for (std::string& text : unnamed->metadata) text.clear();
      for (uint64_t item : items) {
        unnamed->item_ids[item] = in.batch.item_ids[item];
        unnamed->metadata[item] = in.batch.metadata[item];
      }
      most_named = std::max<uint64_t>(most_named, items.size());
    };
    for (DistanceMetric metric : {DistanceMetric::SquaredEuclidean, DistanceMetric::Euclidean, DistanceMetric::Cosine}) {
      for (uint64_t q = 0; q < in.queries.rows; ++q) {
        SCOPED_TRACE("metric " + std::to_string(static_cast<int>(metric)) + " query " + std::to_string(q));
        Matrix<float> query(1, dim);
        std::copy_n(in.queries.Row(q), dim, query.Row(0));
        ProbeSelection plan = in.plan;
        plan.n_queries = 1;
        plan.probes = Matrix<int32_t>(1, in.plan.probes.cols);
        // The one-query plan keeps the original plan's lists and copies query q's probe row.
        std::copy_n(in.plan.probes.Row(q), plan.probes.cols, plan.probes.Row(0));
        const LoneQueryScore score(query.Row(0), dim, metric);
        std::vector<float> scores(in.embeddings.rows);
        for (uint64_t i = 0; i < scores.size(); ++i) {
          // Each item row is scored as raw bytes, the form in which fetched payloads arrive.
          scores[i] = score(reinterpret_cast<const uint8_t*>(in.embeddings.Row(i)));
        }
        for (uint64_t k : {1, 5, 100}) {
          const QueryResults want = SearchLists(with_vectors, plan, query, k, metric, kWithMetadata);
          ExpectSameResults(SearchScored(without_vectors, scores, plan, query, k, metric, kWithMetadata), want);
          most_named = 0;
          // most_named is reset so the bound below checks this call alone.
          ExpectSameResults(SearchScored(named_later, scores, plan, query, k, metric, kWithMetadata, name), want);
          // For example, with k 5 no single naming request may ask for more than 9 items.
          EXPECT_LE(most_named, 2 * k - 1);
        }
      }
    }
  }
}

TEST(ListScanTest, ScoredSearchRefusesMoreQueriesOrOtherScoreCounts) {
  const ScanInput in = MakeInput(true, true);
  const auto batch = std::make_shared<CandidateBatch>(in.batch);
  const CandidateLists lists = CandidateLists::Over(batch, nullptr, in.embeddings.cols);
  const std::vector<float> scores(in.embeddings.rows, 1.0f);
  const DistanceMetric metric = DistanceMetric::SquaredEuclidean;
  // in.plan covers seven queries, and scored search refuses it. The next call has one query but 59
  // scores for 60 items, and it is refused too.
  EXPECT_THROW(SearchScored(lists, scores, in.plan, in.queries, 5, metric, kWithoutMetadata), std::invalid_argument);
  ProbeSelection one = in.plan;
  one.n_queries = 1;
  const std::vector<float> short_scores(scores.begin(), scores.end() - 1);
  EXPECT_THROW(SearchScored(lists, short_scores, one, in.queries, 5, metric, kWithoutMetadata), std::invalid_argument);
  // An unknown metric is refused when the scorer is built, with a runtime_error rather than
  // invalid_argument.
  EXPECT_THROW(LoneQueryScore(in.queries.Row(0), in.queries.cols, static_cast<DistanceMetric>(99)),
               std::runtime_error);
}

TEST(ListScanTest, DistancesMatchFloat64AtEveryWidth) {
  // Widths around the vector steps of the sums, and long vectors.
  for (uint64_t dim : {1, 3, 4, 5, 8, 15, 16, 17, 33, 37, 128, 300, 1024}) {
    ScanInput in;
    in.embeddings = RandomMatrix(40, dim, 100 + dim, -3, 3);
    in.queries = RandomMatrix(3, dim, 200 + dim, -3, 3);
    std::vector<std::string> ids;
    for (uint64_t i = 0; i < 40; ++i) ids.push_back(std::to_string(i));
    // 40 items form one list with no metadata texts, and the ids are the item positions as text.
    in.batch = BatchOf(ids, {0, 40}, {});
    in.plan = SingleListPlan(3);
    for (DistanceMetric metric :
         {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::SquaredEuclidean}) {
      // With k 40 every item comes back, and each id is parsed back to its row to find the float64
      // distance.
      const QueryResults r = SearchLists(in.batch, in.embeddings, in.plan, in.queries, 40, metric,
                                         kWithoutMetadata);
      for (uint64_t q = 0; q < 3; ++q) {
        ASSERT_EQ(r.counts[q], 40);
        for (uint64_t s = 0; s < 40; ++s) {
          const uint64_t item = std::stoull(r.ids.Row(q)[s]);
          double expected = ReferenceDistance(metric, in.queries.Row(q), in.embeddings.Row(item), dim);
          if (metric == DistanceMetric::Euclidean) expected = std::sqrt(expected);
          EXPECT_NEAR(r.distances.Row(q)[s], expected, 1e-5 * expected + 1e-6)
              << "width " << dim << " metric " << static_cast<int>(metric);
        }
      }
    }
  }
}

// One-dimensional items around a zero query: the distance is the squared position.
ScanInput LineInput(std::vector<float> positions, std::vector<std::string> ids,
                    std::vector<std::string> metadata) {
  ScanInput in;
  const uint64_t n = positions.size();
  // Each position becomes a one-wide row, so the squared distance to the zero query is the
  // position squared.
  in.embeddings = Matrix<float>(std::move(positions), 1);
  in.queries = Matrix<float>(std::vector<float>{0.0f}, 1);
  in.batch = BatchOf(std::move(ids), {0, n}, std::move(metadata));
  in.plan = SingleListPlan(1);
  return in;
}

TEST(ListScanTest, TieRulesOfTheHolder) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::string what;
    std::vector<float> positions;
    std::vector<std::string> ids;
    std::vector<std::string> metadata;
    uint64_t k;
    std::vector<std::string> expected_ids;
    std::vector<std::string> expected_metadata;
  } cases[] = {
      {"an equal distance never displaces a kept item", {1, 1}, {"b", "a"}, {"", ""}, 1, {"b"}, {""}},
      {"equal distances are reported by id", {1, 1, 1}, {"c", "a", "b"}, {"", "", ""}, 3, {"a", "b", "c"}, {"", "", ""}},
      {"a nearer item displaces the greatest id", {1, 1, 0.5f}, {"z", "a", "m"}, {"", "", ""}, 2, {"m", "a"}, {"", ""}},
      {"then the metadata text decides", {1, 1}, {"x", "x"}, {"{\"v\": 2}", "{\"v\": 1}"}, 2, {"x", "x"}, {"{\"v\": 1}", "{\"v\": 2}"}},
      {"a shorter prefix comes first", {2, 2}, {"ab", "a"}, {"", ""}, 2, {"a", "ab"}, {"", ""}},
      // A NaN component gives a NaN distance: after every number, equal to another NaN.
      {"a NaN distance comes after every number", {kNaN, 2, 1}, {"n", "b", "a"}, {"", "", ""}, 3, {"a", "b", "n"}, {"", "", ""}},
      {"a NaN never displaces a number", {1, kNaN}, {"b", "a"}, {"", ""}, 1, {"b"}, {""}},
      {"a number displaces a NaN", {kNaN, 1}, {"a", "b"}, {"", ""}, 1, {"b"}, {""}},
      {"NaN distances tie: the first admitted, reported by id", {1, kNaN, 2, kNaN, 3, kNaN},
       {"x", "c", "y", "a", "z", "b"}, {"", "", "", "", "", ""}, 5, {"x", "y", "z", "a", "c"}, {"", "", "", "", ""}},
  };
  // In the NaN tie case, x, c, y, a and z fill the five slots. b's NaN cannot displace anything,
  // so it is never admitted. The row is then sorted as numbers first, then the NaN items a and c
  // by id.
  for (const auto& c : cases) {
    const ScanInput in = LineInput(c.positions, c.ids, c.metadata);
    const QueryResults r = SearchLists(in.batch, in.embeddings, in.plan, in.queries, c.k,
                                       DistanceMetric::SquaredEuclidean, kWithMetadata);
    EXPECT_EQ(std::vector<std::string>(r.ids.data.begin(), r.ids.data.end()), c.expected_ids) << c.what;
    EXPECT_EQ(r.metadata[0], c.expected_metadata) << c.what;
  }
}

// The core scans the fetched payload bytes in place; the view must score
// exactly as the float matrix it was written from.
TEST(ListScanTest, PayloadBytesViewedInPlaceScoreAsTheFloats) {
  const ScanInput in = MakeInput(false, true);
  // The float rows are written as bytes, and the view must point into those same bytes rather than
  // into a copy.
  const Matrix<uint8_t> payloads = PayloadRows(in.embeddings);
  const VectorRows view = PayloadVectorView(payloads);
  EXPECT_EQ(static_cast<const void*>(view.data), static_cast<const void*>(payloads.data.data()));
  for (const DistanceMetric metric :
       {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::SquaredEuclidean}) {
    const QueryResults from_floats = SearchLists(in.batch, in.embeddings, in.plan, in.queries, 7, metric,
                                                 kWithMetadata);
    const QueryResults from_bytes = SearchLists(in.batch, view, in.plan, in.queries, 7, metric, kWithMetadata);
    EXPECT_EQ(from_bytes.ids.data, from_floats.ids.data);
    EXPECT_EQ(from_bytes.distances.data, from_floats.distances.data);
    EXPECT_EQ(from_bytes.counts, from_floats.counts);
    EXPECT_EQ(from_bytes.metadata, from_floats.metadata);
  }
}

TEST(ListScanTest, PayloadsThatAreNotWholeVectorsAreRefused) {
  Matrix<uint8_t> ragged(2, 8);
  ragged.data.pop_back();
  // A 6-byte row is not a whole number of 4-byte floats. ragged has 15 bytes, which is not 2 rows
  // of 8. Both must be refused.
  for (const Matrix<uint8_t>& payloads : {Matrix<uint8_t>(2, 6), ragged}) {
    try {
      PayloadVectorView(payloads);
      FAIL() << payloads.cols;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Stored payloads are not whole float32 vectors.");
    }
  }
  // An empty payload matrix is accepted. Its 8-byte rows count as 2 floats.
  const VectorRows empty = PayloadVectorView(Matrix<uint8_t>(0, 8));
  EXPECT_EQ(empty.rows, 0u);
  EXPECT_EQ(empty.cols, 2u);
}

TEST(ListScanTest, EuclideanReportsRootsInTheOrderOfSquaredDistances) {
  const ScanInput in = MakeInput(false, true);
  const QueryResults squared = SearchLists(in.batch, in.embeddings, in.plan, in.queries, 10,
                                           DistanceMetric::SquaredEuclidean, kWithMetadata);
  const QueryResults euclidean = SearchLists(in.batch, in.embeddings, in.plan, in.queries, 10,
                                             DistanceMetric::Euclidean, kWithMetadata);
  EXPECT_EQ(squared.ids.data, euclidean.ids.data);
  EXPECT_EQ(squared.metadata, euclidean.metadata);
  for (uint64_t e = 0; e < squared.distances.data.size(); ++e) {
    // Each Euclidean value must be exactly the float square root of the squared value, not just
    // close to it.
    EXPECT_EQ(euclidean.distances.data[e], std::sqrt(squared.distances.data[e]));
  }
}

TEST(ListScanTest, CosineOfZeroIdenticalAndOppositeVectors) {
  ScanInput in;
  // Rows of three give the items zero, (1,2,3) and (-2,-4,-6). The queries are (1,2,3) and zero.
  in.embeddings = Matrix<float>(std::vector<float>{0, 0, 0, 1, 2, 3, -2, -4, -6}, 3);
  in.queries = Matrix<float>(std::vector<float>{1, 2, 3, 0, 0, 0}, 3);
  in.batch = BatchOf({"zero", "same", "opposite"}, {0, 3}, {"", "", ""});
  in.plan = SingleListPlan(2);
  const QueryResults r = SearchLists(in.batch, in.embeddings, in.plan, in.queries, 3,
                                     DistanceMetric::Cosine, kWithoutMetadata);
  EXPECT_EQ(r.ids.Row(0)[0], "same");
  EXPECT_NEAR(r.distances.Row(0)[0], 0.0f, 1e-6);
  EXPECT_EQ(r.ids.Row(0)[1], "zero");
  // A zero item scores exactly 1, between the identical item at 0 and the opposite one at 2.
  EXPECT_EQ(r.distances.Row(0)[1], 1.0f);
  EXPECT_EQ(r.ids.Row(0)[2], "opposite");
  EXPECT_NEAR(r.distances.Row(0)[2], 2.0f, 1e-6);
  // For the zero query every item scores exactly 1.
  for (uint64_t s = 0; s < 3; ++s) EXPECT_EQ(r.distances.Row(1)[s], 1.0f) << "zero query";
}

// Each case is empty in some way, and the mismatched sizes and invalid metric must go unexamined.
// The rows follow the plan's query count, with top_k 0 and no slots.
TEST(ListScanTest, EmptyInputsGiveRowsWithoutSlotsBeforeAnyCheck) {
  const Matrix<float> no_rows(0, 4);
  const Matrix<float> mismatched(2, 3);
  const auto bad_metric = static_cast<DistanceMetric>(7);
  const struct {
    std::string what;
    CandidateBatch batch;
    ProbeSelection plan;
    const Matrix<float>* queries;
    uint64_t expected_rows;
  } cases[] = {
      {"empty batch", CandidateBatch{}, SingleListPlan(3), &mismatched, 3},
      {"plan without queries", BatchOf({"a"}, {0, 1}, {""}), SingleListPlan(0), &mismatched, 0},
      {"queries without rows", BatchOf({"a"}, {0, 1}, {""}), SingleListPlan(2), &no_rows, 2},
  };
  for (const auto& c : cases) {
    // Unsupported metric and mismatched sizes: neither is looked at.
    const QueryResults r = SearchLists(c.batch, Matrix<float>(5, 9), c.plan, *c.queries, 10,
                                       bad_metric, kWithMetadata);
    EXPECT_EQ(r.n_queries, c.expected_rows) << c.what;
    EXPECT_EQ(r.top_k, 0u) << c.what;
    EXPECT_EQ(r.ids.rows, c.expected_rows) << c.what;
    EXPECT_EQ(r.ids.cols, 0u) << c.what;
    EXPECT_EQ(r.distances.cols, 0u) << c.what;
    EXPECT_EQ(r.counts, std::vector<int32_t>(c.expected_rows, 0)) << c.what;
    EXPECT_EQ(r.metadata, std::vector<std::vector<std::string>>(c.expected_rows)) << c.what;
  }
}

TEST(ListScanTest, TopKZeroKeepsNothing) {
  const ScanInput in = MakeInput(true, true);
  const QueryResults r = SearchLists(in.batch, in.embeddings, in.plan, in.queries, 0,
                                     DistanceMetric::Cosine, kWithMetadata);
  // With k 0 the result still has one row per planned query, but no slots and counts of 0.
  EXPECT_EQ(r.n_queries, in.plan.n_queries);
  EXPECT_EQ(r.top_k, 0u);
  EXPECT_EQ(r.ids.cols, 0u);
  EXPECT_EQ(r.counts, std::vector<int32_t>(in.plan.n_queries, 0));
  EXPECT_EQ(r.metadata, std::vector<std::vector<std::string>>(in.plan.n_queries));
}

TEST(ListScanTest, TopKAboveUint32SaturatesInsteadOfWrapping) {
  const ScanInput in = LineInput({3, 1, 2}, {"c", "a", "b"}, {"", "", ""});
  // If k were cut to 32 bits, 2^32 + 1 would become 1. The test requires it to be clipped to the 3
  // items instead.
  for (uint64_t top_k : {(uint64_t{1} << 32) + 1, std::numeric_limits<uint64_t>::max()}) {
    const QueryResults r = SearchLists(in.batch, in.embeddings, in.plan, in.queries, top_k,
                                       DistanceMetric::SquaredEuclidean, kWithoutMetadata);
    EXPECT_EQ(r.top_k, 3u) << top_k;
    EXPECT_EQ(r.counts[0], 3) << top_k;
    EXPECT_EQ(r.ids.Row(0)[0], "a") << top_k;
  }
}

TEST(ListScanTest, BatchWithoutMetadataTextsCountsThemEmpty) {
  // An empty metadata list is accepted in place of one empty text per item.
  ScanInput in = LineInput({1, 2}, {"a", "b"}, {});
  const QueryResults r = SearchLists(in.batch, in.embeddings, in.plan, in.queries, 2,
                                     DistanceMetric::SquaredEuclidean, kWithMetadata);
  EXPECT_EQ(r.counts[0], 2);
  EXPECT_EQ(r.metadata[0], std::vector<std::string>({"", ""}));
}

// Each case damages one part of a valid input. The k 0 cases show that these checks run even when
// nothing would be kept.
TEST(ListScanTest, RefusesInconsistentInputsWithExactMessages) {
  const ScanInput good = MakeInput(true, true);
  const struct {
    std::string what;
    std::function<void(ScanInput&)> damage;
    uint64_t top_k;
    std::string message;
  } cases[] = {
      {"ids and embeddings", [](ScanInput& in) { in.embeddings = Matrix<float>(59, 6); }, 5,
       "Matching IDs and embeddings have different sizes"},
      {"ids and embeddings with k 0", [](ScanInput& in) { in.embeddings = Matrix<float>(61, 6); }, 0,
       "Matching IDs and embeddings have different sizes"},
      {"query dimension", [](ScanInput& in) { in.queries = Matrix<float>(7, 5); }, 5,
       "Query embedding dimension does not match item embedding"},
      {"query dimension with k 0", [](ScanInput& in) { in.queries = Matrix<float>(7, 7); }, 0,
       "Query embedding dimension does not match item embedding"},
      {"metadata count", [](ScanInput& in) { in.batch.metadata.pop_back(); }, 5,
       "Matching IDs and metadata have different sizes"},
      {"offsets missing", [](ScanInput& in) { in.batch.token_indices.clear(); }, 5,
       "List offsets of the candidate batch do not match its items"},
      {"offsets not from 0", [](ScanInput& in) { in.batch.token_indices.front() = 1; }, 5,
       "List offsets of the candidate batch do not match its items"},
      {"offsets decreasing", [](ScanInput& in) { in.batch.token_indices[2] = 11; }, 5,
       "List offsets of the candidate batch do not match its items"},
      {"offsets short of the items", [](ScanInput& in) { in.batch.token_indices.back() = 59; }, 5,
       "List offsets of the candidate batch do not match its items"},
      {"offsets past the items", [](ScanInput& in) { in.batch.token_indices.back() = 61; }, 5,
       "List offsets of the candidate batch do not match its items"},
      {"plan beyond the queries", [](ScanInput& in) { in.plan.n_queries = 8; }, 5,
       "Probe plan covers more queries than were given"},
      {"plan beyond its rows", [](ScanInput& in) { in.plan.probes = Matrix<int32_t>(6, 3); }, 5,
       "Probe plan covers more queries than were given"},
      {"negative list", [](ScanInput& in) { in.plan.probes.Row(3)[1] = -1; }, 5,
       "Probe plan names list -1, but the candidate batch holds 5 lists"},
      {"list past the batch", [](ScanInput& in) { in.plan.probes.Row(6)[2] = 5; }, 5,
       "Probe plan names list 5, but the candidate batch holds 5 lists"},
      {"short embedding data", [](ScanInput& in) { in.embeddings.data.pop_back(); }, 5,
       "Item embeddings hold 359 values, not 60 x 6."},
      {"short query data", [](ScanInput& in) { in.queries.data.resize(40); }, 5,
       "Query embeddings hold 40 values, not 7 x 6."},
      {"short plan data", [](ScanInput& in) { in.plan.probes.data.resize(20); }, 5,
       "Probe plan entries hold 20 values, not 7 x 3."},
  };
  for (const auto& c : cases) {
    ScanInput in = good;
    c.damage(in);
    SCOPED_TRACE(c.what);
    ExpectThrowWithMessage<std::invalid_argument>(
        [&] {
          SearchLists(in.batch, in.embeddings, in.plan, in.queries, c.top_k,
                      DistanceMetric::SquaredEuclidean, kWithMetadata);
        },
        c.message);
  }
}

TEST(ListScanTest, UnsupportedMetricComesBeforeSizeChecks) {
  ScanInput in = MakeInput(true, true);
  // The embeddings no longer match, yet the metric error is raised, for both 3 and -1.
  in.embeddings = Matrix<float>(3, 2);
  for (int32_t metric : {3, -1}) {
    ExpectThrowWithMessage<std::runtime_error>(
        [&] {
          SearchLists(in.batch, in.embeddings, in.plan, in.queries, 5,
                      static_cast<DistanceMetric>(metric), kWithMetadata);
        },
        "Unsupported distance metric.");
  }
}

}  // namespace search_list_scan_test
}  // namespace tavrel
