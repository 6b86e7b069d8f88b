#include "stores/postgres/postgres_arrays.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tavrel {
namespace postgres_arrays_test {

using tavrel_encrypted_index::internal::backing_store::BinaryArray;

std::string Int32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The server's binary array input: dimensions, NULL flag, element type, length
// and lower bound of the one dimension, then each element's length and bytes;
// keys go as their stored decimal text.
TEST(PostgresArrays, KeysAndValuesAsBinaryOneDimensionalArrays) {
  BinaryArray array;
  array.Start(BinaryArray::kText, 3, 60);
  for (uint64_t key : {uint64_t{0}, uint64_t{18446744073709551615ull}, uint64_t{42}}) array.AppendKey(key);
  EXPECT_EQ(array.bytes(), Int32(1) + Int32(0) + Int32(25) + Int32(3) + Int32(1) + Int32(1) + "0" + Int32(20) +
                               "18446744073709551615" + Int32(2) + "42");

  const std::vector<uint8_t> value = {0, 0xFF, 7};
  array.Start(BinaryArray::kBytea, 2, 3);
  array.Append(value.data(), value.size());
  array.Append(nullptr, 0);
  EXPECT_EQ(array.bytes(),
            Int32(1) + Int32(0) + Int32(17) + Int32(2) + Int32(1) + Int32(3) + std::string("\0\xFF\x07", 3) + Int32(0));

  array.Start(BinaryArray::kText, 0, 0);
  EXPECT_EQ(array.bytes(), Int32(1) + Int32(0) + Int32(25) + Int32(0) + Int32(1));
  EXPECT_THROW(array.Start(BinaryArray::kBytea, 1, size_t{1} << 31), std::length_error);
  EXPECT_THROW(array.Start(BinaryArray::kBytea, size_t{1} << 30, 0), std::length_error);
}

}  // namespace postgres_arrays_test
}  // namespace tavrel
