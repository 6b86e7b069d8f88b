#include "python/convert.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace tavrel::python {

Matrix<float> MatrixFromRows(const std::vector<std::vector<float>>& rows) {
  Matrix<float> matrix;
  if (rows.empty()) return matrix;
  const uint64_t cols = rows.front().size();
  for (size_t r = 1; r < rows.size(); ++r) {
    if (rows[r].size() != cols) {
      throw std::invalid_argument("All vectors must have the same length: row " + std::to_string(r) +
                                  " has " + std::to_string(rows[r].size()) + " values, row 0 has " +
                                  std::to_string(cols) + ".");
    }
  }
  matrix.rows = rows.size();
  matrix.cols = cols;
  matrix.data.resize(matrix.rows * cols);
  for (size_t r = 0; r < rows.size(); ++r) {
    std::copy(rows[r].begin(), rows[r].end(), matrix.data.begin() + r * cols);
  }
  return matrix;
}

Matrix<float> MatrixFromNumpyArray(const py::handle& array, bool allow_1d) {
  // The buffer_info releases the buffer when it goes out of scope, also on a throw.
  py::buffer_info info = py::reinterpret_borrow<py::buffer>(array).request();
  uint64_t rows = 0;
  uint64_t cols = 0;
  ssize_t row_stride = 0;
  ssize_t col_stride = 0;
  if (info.ndim == 2) {
    rows = static_cast<uint64_t>(info.shape[0]);
    cols = static_cast<uint64_t>(info.shape[1]);
    row_stride = info.strides[0];
    col_stride = info.strides[1];
  } else if (info.ndim == 1 && allow_1d) {
    rows = 1;
    cols = static_cast<uint64_t>(info.shape[0]);
    col_stride = info.strides[0];
  } else {
    throw std::runtime_error(std::string("Expected a 2D array") +
                             (allow_1d ? " or a 1D array if allowed." : "."));
  }
  if (info.itemsize != static_cast<ssize_t>(sizeof(float)) ||
      (info.format != "f" && info.format != "<f" && info.format != "=f")) {
    throw std::runtime_error("Expected an array of float32 values.");
  }
  if ((info.ptr == nullptr && info.size != 0) || rows * cols != static_cast<uint64_t>(info.size)) {
    throw std::runtime_error("Buffer size mismatch or null pointer.");
  }

  Matrix<float> matrix(rows, cols);
  if (matrix.data.empty()) return matrix;
  const auto* base = static_cast<const char*>(info.ptr);
  const bool contiguous = col_stride == static_cast<ssize_t>(sizeof(float)) &&
                          (rows == 1 || row_stride == static_cast<ssize_t>(cols * sizeof(float)));
  if (contiguous) {
    std::memcpy(matrix.data.data(), base, matrix.data.size() * sizeof(float));
    return matrix;
  }
  for (uint64_t r = 0; r < rows; ++r) {
    const char* row = base + static_cast<ssize_t>(r) * row_stride;
    float* out = matrix.Row(r);
    for (uint64_t c = 0; c < cols; ++c) {
      std::memcpy(out + c, row + static_cast<ssize_t>(c) * col_stride, sizeof(float));
    }
  }
  return matrix;
}

}  // namespace tavrel::python
