#include "python/convert.h"

#include <pybind11/numpy.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace tavrel::python {

namespace {

// A buffer format of `kind` ('f', 'd') in the machine's byte order.
bool FormatIs(const std::string& format, char kind) {
  if (format.size() == 1) return format[0] == kind;
  return format.size() == 2 && (format[0] == '<' || format[0] == '=') && format[1] == kind;
}

}  // namespace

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
  if (info.itemsize != static_cast<ssize_t>(sizeof(float)) || !FormatIs(info.format, 'f')) {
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

bool VectorFromNumpyArray(const py::handle& value, std::vector<float>& out) {
  // Only objects with a buffer can be arrays: a list never loads NumPy here.
  if (!PyObject_CheckBuffer(value.ptr()) || !py::isinstance<py::array>(value)) return false;
  const py::buffer_info info = py::reinterpret_borrow<py::buffer>(value).request();
  if (info.ndim != 1 || (info.ptr == nullptr && info.size != 0)) return false;
  const bool float32 = info.itemsize == static_cast<ssize_t>(sizeof(float)) && FormatIs(info.format, 'f');
  const bool float64 = info.itemsize == static_cast<ssize_t>(sizeof(double)) && FormatIs(info.format, 'd');
  if (!float32 && !float64) return false;
  const auto* base = static_cast<const char*>(info.ptr);
  const ssize_t stride = info.strides[0];
  out.resize(static_cast<size_t>(info.shape[0]));
  for (size_t i = 0; i < out.size(); ++i) {
    const char* at = base + static_cast<ssize_t>(i) * stride;
    if (float32) {
      std::memcpy(&out[i], at, sizeof(float));
    } else {
      double wide = 0;
      std::memcpy(&wide, at, sizeof(double));
      out[i] = static_cast<float>(wide);
    }
  }
  return true;
}

}  // namespace tavrel::python
