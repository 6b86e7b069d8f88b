// Test helper: two query results that must be the same, slot for slot.
#pragma once

#include <gtest/gtest.h>

#include "search/search.h"

namespace tavrel::testing {

// The same shape, counts, ids, distances (bit for bit) and metadata.
inline void ExpectSameResults(const QueryResults& got, const QueryResults& want) {
  ASSERT_EQ(got.n_queries, want.n_queries);
  ASSERT_EQ(got.top_k, want.top_k);
  EXPECT_EQ(got.counts, want.counts);
  EXPECT_EQ(got.ids.data, want.ids.data);
  EXPECT_EQ(got.distances.data, want.distances.data);
  EXPECT_EQ(got.metadata, want.metadata);
}

}  // namespace tavrel::testing
