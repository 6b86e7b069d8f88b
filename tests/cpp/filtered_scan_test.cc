// A filter's selection of lists read where they lie is scanned through each
// list's table of kept rows: a run of kept rows is read in place when the
// rows are consecutive and gathered otherwise. Whichever rows a list keeps,
// the results must be exactly those of scanning the kept rows copied out of
// the merged batch of the same lists: the same ids, distances, counts,
// metadata and ties, on any team.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/sleeping_team.h"
#include "core/logger.h"
#include "engine/payload_rows.h"
#include "filter/filter.h"
#include "search/search.h"
#include "testing/same_results.h"
#include "testing/search_data.h"

namespace tavrel {
namespace filtered_scan_test {

using namespace testing;

// At this width the scan's runs hold 192 items, so the longer lists below
// span several runs and end inside one.
constexpr uint64_t kDim = 128;
const std::vector<uint64_t> kSizes = {450, 1, 0, 200, 385, 7};

// Lists each in arrays of their own, as cached blocks hold them, and the
// merged batch of the same lists. Integer coordinates make every sum exact,
// and every fifth item repeats an earlier item's vector: distances tie.
struct Lists {
  Lists() {
    const uint64_t n_items = std::accumulate(kSizes.begin(), kSizes.end(), uint64_t{0});
    Matrix<float> all = IntegerMatrix(n_items, kDim, 51, -1, 1);
    for (uint64_t i = 5; i < n_items; i += 5) std::copy_n(all.Row(i / 5), kDim, all.Row(i));
    merged.token_indices = {0};
    uint64_t g = 0;
    for (uint64_t j = 0; j < kSizes.size(); ++j) {
      ids.emplace_back();
      texts.emplace_back();
      vectors.emplace_back(all.Row(g), all.Row(g) + kSizes[j] * kDim);
      for (uint64_t i = 0; i < kSizes[j]; ++i, ++g) {
        ids[j].push_back("id-" + std::to_string(g));
        texts[j].push_back(g % 3 == 0 ? "" : "{\"g\": " + std::to_string(g) + "}");
      }
      ListRows rows;
      rows.count = kSizes[j];
      if (rows.count != 0) {
        rows.ids = ids[j].data();
        rows.metadata = texts[j].data();
        rows.vectors = vectors[j].data();
      }
      lists.Add(rows, nullptr);
      merged.item_ids.insert(merged.item_ids.end(), ids[j].begin(), ids[j].end());
      merged.metadata.insert(merged.metadata.end(), texts[j].begin(), texts[j].end());
      merged.token_indices.push_back(g);
    }
    lists.set_dimension(kDim);
    merged.payloads = PayloadRows(all);
  }

  std::vector<std::vector<std::string>> ids, texts;
  std::vector<std::vector<float>> vectors;
  CandidateLists lists;
  CandidateBatch merged;
};

// One query probing every list in a scrambled order (scanned in parts on a
// team), and 40 queries of four lists each (lists shared by several
// queries of a block). Some queries are item vectors: distance 0 ties.
struct Plans {
  Plans() {
    one.n_queries = 1;
    one.lists = {0, 1, 2, 3, 4, 5};
    one.probes = Matrix<int32_t>(1, kSizes.size());
    const std::vector<int32_t> order = {4, 0, 5, 3, 1, 2};
    std::copy(order.begin(), order.end(), one.probes.data.begin());
    one_query = IntegerMatrix(1, kDim, 52, -1, 1);

    constexpr uint64_t kQueries = 40, kProbes = 4;
    many.n_queries = kQueries;
    many.lists = one.lists;
    many.probes = Matrix<int32_t>(kQueries, kProbes);
    std::mt19937 generator(53);
    std::vector<int32_t> lists(kSizes.size());
    std::iota(lists.begin(), lists.end(), 0);
    for (uint64_t q = 0; q < kQueries; ++q) {
      std::shuffle(lists.begin(), lists.end(), generator);
      std::copy_n(lists.begin(), kProbes, many.probes.Row(q));
    }
    many_queries = IntegerMatrix(kQueries, kDim, 54, -1, 1);
  }

  ProbeSelection one, many;
  Matrix<float> one_query, many_queries;
};

struct KeepCase {
  std::string label;
  bool (*keep)(uint64_t list, uint64_t row, uint64_t size);
};

void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.label; }

// The items (numbered across the lists) a case keeps.
std::vector<uint32_t> KeptItems(const KeepCase& c) {
  std::vector<uint32_t> items;
  uint64_t first = 0;
  for (uint64_t j = 0; j < kSizes.size(); first += kSizes[j], ++j) {
    for (uint64_t row = 0; row < kSizes[j]; ++row) {
      if (c.keep(j, row, kSizes[j])) items.push_back(static_cast<uint32_t>(first + row));
    }
  }
  return items;
}

// Each query gets min(k, kept items of the lists it probes) hits.
void ExpectCounts(const QueryResults& results, const ProbeSelection& plan, const CandidateBatch& kept, uint64_t k) {
  ASSERT_EQ(results.counts.size(), plan.n_queries);
  for (uint64_t q = 0; q < plan.n_queries; ++q) {
    uint64_t probed = 0;
    for (uint64_t c = 0; c < plan.probes.cols && !kept.token_indices.empty(); ++c) {
      const uint64_t list = static_cast<uint64_t>(plan.probes.Row(q)[c]);
      probed += kept.token_indices[list + 1] - kept.token_indices[list];
    }
    const uint64_t held = std::min<uint64_t>(k, kept.item_ids.size());
    EXPECT_EQ(results.counts[q], static_cast<int32_t>(std::min(held, probed))) << "query " << q;
  }
}

class FilteredScan : public ::testing::TestWithParam<KeepCase> {};

TEST_P(FilteredScan, GivesTheResultsOfTheCopiedOutRows) {
  const Lists f;
  const Plans plans;
  const std::vector<uint32_t> items = KeptItems(GetParam());
  const CandidateBatch copied = SelectCandidates(f.merged, items, Logger::Instance());
  const CandidateLists viewed = SelectItems(f.lists, items, Logger::Instance());
  ASSERT_EQ(viewed.size(), items.size());
  // Selected again, as a later filter over the same selection would.
  std::vector<uint32_t> again;
  for (uint32_t i = 0; i < items.size(); i += 3) again.push_back(i);
  const CandidateBatch copied_twice = SelectCandidates(copied, again, Logger::Instance());
  const CandidateLists viewed_twice = SelectItems(viewed, again, Logger::Instance());
  ASSERT_EQ(viewed_twice.size(), again.size());

  SleepingTeam sleeping(true);
  const std::vector<int32_t> include = {kIncludeMetadata};
  for (DistanceMetric metric : {DistanceMetric::SquaredEuclidean, DistanceMetric::Euclidean, DistanceMetric::Cosine}) {
    for (const bool many : {false, true}) {
      const ProbeSelection& plan = many ? plans.many : plans.one;
      const Matrix<float>& queries = many ? plans.many_queries : plans.one_query;
      for (uint64_t k : {1, 10, 1000}) {
        SCOPED_TRACE("metric " + std::to_string(static_cast<int>(metric)) + (many ? ", 40 queries" : ", 1 query") +
                     ", k " + std::to_string(k));
        for (const bool twice : {false, true}) {
          SCOPED_TRACE(twice ? "selected twice" : "selected once");
          const CandidateBatch& batch = twice ? copied_twice : copied;
          const CandidateLists& lists = twice ? viewed_twice : viewed;
          const QueryResults want =
              SearchLists(batch, PayloadVectorView(batch.payloads), plan, queries, k, metric, include);
          ExpectCounts(want, plan, batch, k);
          const auto [one_thread, eight_threads] =
              WithOneAndEightThreads([&] { return SearchLists(lists, plan, queries, k, metric, include); });
          ExpectSameResults(one_thread, want);
          ExpectSameResults(eight_threads, want);
          // On sleeping workers, as on a busy machine.
          ExpectSameResults(SearchLists(lists, plan, queries, k, metric, include, RegionPlan::Alone(&sleeping)),
                            want);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Filter, FilteredScan,
    ::testing::Values(
        KeepCase{"all", [](uint64_t, uint64_t, uint64_t) { return true; }},
        KeepCase{"none", [](uint64_t, uint64_t, uint64_t) { return false; }},
        KeepCase{"every_other_row", [](uint64_t, uint64_t row, uint64_t) { return row % 2 == 0; }},
        KeepCase{"every_other_row_from_the_second", [](uint64_t, uint64_t row, uint64_t) { return row % 2 == 1; }},
        KeepCase{"last_row_only", [](uint64_t, uint64_t row, uint64_t size) { return row + 1 == size; }},
        KeepCase{"first_and_last_rows",
                 [](uint64_t, uint64_t row, uint64_t size) { return row == 0 || row + 1 == size; }},
        // Consecutive rows inside the list, across a run's end: read in place.
        KeepCase{"inner_block", [](uint64_t, uint64_t row, uint64_t) { return row >= 100 && row < 330; }},
        // A first run of consecutive rows, then runs that are gathered.
        KeepCase{"block_then_every_other", [](uint64_t, uint64_t row, uint64_t) { return row < 192 || row % 2 == 0; }},
        // One row missing from a run: it is gathered, never read in place.
        KeepCase{"all_rows_but_one", [](uint64_t, uint64_t row, uint64_t) { return row != 3 && row != 250; }},
        KeepCase{"one_row_in_seven", [](uint64_t, uint64_t row, uint64_t) { return row % 7 == 3; }},
        KeepCase{"per_list",
                 [](uint64_t list, uint64_t row, uint64_t size) {
                   switch (list) {
                     case 0: return row % 2 == 1;
                     case 3: return false;
                     case 4: return row + 1 == size;
                     default: return true;  // lists 1 and 5 kept whole, list 2 has no rows
                   }
                 }}),
    [](const ::testing::TestParamInfo<KeepCase>& info) { return info.param.label; });

}  // namespace filtered_scan_test
}  // namespace tavrel
