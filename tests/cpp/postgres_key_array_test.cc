#include "stores/postgres_key_array.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel {
namespace {

using tavrel_encrypted_index::internal::backing_store::EncodeKeyArray;

std::string Int32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The server's binary array input: dimensions, NULL flag, element type (text),
// length and lower bound of the one dimension, then each element's length and
// bytes; keys go as their stored decimal text.
TEST(PostgresKeyArray, EncodesKeysAsABinaryOneDimensionalTextArray) {
  std::string out = "stale";
  EncodeKeyArray({0, 18446744073709551615ull, 42}, out);
  const std::string expected = Int32(1) + Int32(0) + Int32(25) + Int32(3) + Int32(1) + Int32(1) + "0" + Int32(20) +
                               "18446744073709551615" + Int32(2) + "42";
  EXPECT_EQ(out, expected);

  EncodeKeyArray({}, out);
  EXPECT_EQ(out, Int32(1) + Int32(0) + Int32(25) + Int32(0) + Int32(1));
}

}  // namespace
}  // namespace tavrel
