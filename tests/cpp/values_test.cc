/*
 * Checks that Matrix splits flat data into rows and rejects sizes that don't divide by the column
 * count, that an IVF-flat index config's clone is independent of its source, and that copying a
 * DBConfig keeps which optionals are set.
 */
#include <gtest/gtest.h>

#include "core/db_config.h"
#include "core/index_config.h"
#include "core/matrix.h"

namespace tavrel {
namespace values_test {

// Six values over three columns give two rows, so row 1 starts at value 3.
TEST(MatrixTest, BuildsRowsFromFlatData) {
  Matrix<float> m(std::vector<float>{0, 1, 2, 3, 4, 5}, 3);
  EXPECT_EQ(m.rows, 2u);
  EXPECT_EQ(m.cols, 3u);
  EXPECT_EQ(m.Row(1)[0], 3);
  EXPECT_EQ(m.Row(1)[2], 5);

  Matrix<float> empty(std::vector<float>{}, 3);
  EXPECT_EQ(empty.rows, 0u);
  EXPECT_EQ(empty.cols, 3u);
}

TEST(MatrixTest, RefusesShapesThatDoNotDivide) {
  // Six values over four columns leave a remainder; zero columns are refused even with no data.
  for (auto [size, cols] : {std::pair<size_t, uint64_t>{6, 4}, {0, 0}, {3, 0}}) {
    std::vector<float> values(size, 1.0f);
    try {
      Matrix<float> m(std::move(values), cols);
      FAIL() << size << " x " << cols;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Data size must be a multiple of the number of columns");
    }
    EXPECT_EQ(values.size(), size) << "the caller's data is kept on failure";
  }
}

TEST(IndexConfigTest, CloneCopiesEveryMemberAndIsIndependent) {
  IndexIVFFlat source(8, 2, DistanceMetric::Cosine);
  EXPECT_EQ(source.PqDim(), 0u);
  EXPECT_EQ(source.PqBits(), 0u);
  // The source is changed after cloning, so the checks below only pass if the clone holds its own
  // copies.
  auto clone = source.Clone();
  source.dimension = 99;
  source.embedding_model = "changed";
  EXPECT_EQ(clone->Dimension(), 8u);
  EXPECT_EQ(clone->NLists(), 2u);
  EXPECT_EQ(clone->metric, DistanceMetric::Cosine);
  ASSERT_TRUE(clone->embedding_model.has_value());
  // Left unnamed, the embedding model is set and empty, unlike an explicit nullopt.
  EXPECT_EQ(*clone->embedding_model, "");

  IndexIVFFlat no_model(4, 1, DistanceMetric::Euclidean, std::nullopt);
  EXPECT_FALSE(no_model.Clone()->embedding_model.has_value());
}

TEST(DBConfigTest, CopyKeepsEngagedFlags) {
  // The connection string is set but empty; the copy must keep it set.
  DBConfig config{Location::POSTGRES, std::nullopt, std::string()};
  DBConfig copy(config);
  EXPECT_EQ(copy.location, Location::POSTGRES);
  EXPECT_FALSE(copy.table_name.has_value());
  ASSERT_TRUE(copy.connection_string.has_value());
  EXPECT_TRUE(copy.connection_string->empty());
}

}  // namespace values_test
}  // namespace tavrel
