// Row-major matrix: the shape in which vectors, byte rows, list codes and
// result ids travel through the system.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tavrel {

template <typename T>
struct Matrix {
  uint64_t rows = 0;
  uint64_t cols = 0;
  std::vector<T> data;  // rows * cols elements; row r starts at r * cols

  Matrix() = default;

  // A rows x cols matrix of value-initialised elements.
  Matrix(uint64_t n_rows, uint64_t n_cols)
      : rows(n_rows), cols(n_cols), data(n_rows * n_cols) {}

  // Takes over `values` as consecutive rows of `n_cols` elements. The caller's
  // vector is only moved from once the shape check has passed.
  Matrix(std::vector<T>&& values, uint64_t n_cols) {
    if (n_cols == 0 || values.size() % n_cols != 0) {
      throw std::invalid_argument("Data size must be a multiple of the number of columns");
    }
    rows = values.size() / n_cols;
    cols = n_cols;
    data = std::move(values);
  }

  T* Row(uint64_t r) { return data.data() + r * cols; }
  const T* Row(uint64_t r) const { return data.data() + r * cols; }
};

}  // namespace tavrel
