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

py::tuple Snapshot(const py::list& list) {
  return py::tuple(list);
}

void CheckRowLength(size_t row, size_t length, size_t first_length) {
  if (length == first_length) return;
  throw std::invalid_argument("All vectors must have the same length: row " + std::to_string(row) + " has " +
                              std::to_string(length) + " values, row 0 has " + std::to_string(first_length) + ".");
}

Matrix<float> MatrixFromRows(const std::vector<std::vector<float>>& rows) {
  Matrix<float> matrix;
  if (rows.empty()) return matrix;
  const uint64_t cols = rows.front().size();
  for (size_t r = 1; r < rows.size(); ++r) CheckRowLength(r, rows[r].size(), cols);
  matrix.rows = rows.size();
  matrix.cols = cols;
  matrix.data.resize(matrix.rows * cols);
  for (size_t r = 0; r < rows.size(); ++r) {
    std::copy(rows[r].begin(), rows[r].end(), matrix.data.begin() + r * cols);
  }
  return matrix;
}

namespace {

// A float32 array's shape as its buffer describes it, checked.
struct ArrayShape {
  uint64_t rows = 0;
  uint64_t cols = 0;
  ssize_t row_stride = 0;
  ssize_t col_stride = 0;

  // Whether the rows lie one after another, each value next to the last.
  bool Contiguous() const {
    return col_stride == static_cast<ssize_t>(sizeof(float)) &&
           (rows <= 1 || row_stride == static_cast<ssize_t>(cols * sizeof(float)));
  }
};

ArrayShape ShapeOf(const py::buffer_info& info, bool allow_1d) {
  ArrayShape shape;
  if (info.ndim == 2) {
    shape.rows = static_cast<uint64_t>(info.shape[0]);
    shape.cols = static_cast<uint64_t>(info.shape[1]);
    shape.row_stride = info.strides[0];
    shape.col_stride = info.strides[1];
  } else if (info.ndim == 1 && allow_1d) {
    shape.rows = 1;
    shape.cols = static_cast<uint64_t>(info.shape[0]);
    shape.col_stride = info.strides[0];
  } else {
    throw std::runtime_error(std::string("Expected a 2D array") +
                             (allow_1d ? " or a 1D array if allowed." : "."));
  }
  if (info.itemsize != static_cast<ssize_t>(sizeof(float)) || !FormatIs(info.format, 'f')) {
    throw std::runtime_error("Expected an array of float32 values.");
  }
  if ((info.ptr == nullptr && info.size != 0) || shape.rows * shape.cols != static_cast<uint64_t>(info.size)) {
    throw std::runtime_error("Buffer size mismatch or null pointer.");
  }
  return shape;
}

Matrix<float> CopyOf(const py::buffer_info& info, const ArrayShape& shape) {
  Matrix<float> matrix(shape.rows, shape.cols);
  if (matrix.data.empty()) return matrix;
  const auto* base = static_cast<const char*>(info.ptr);
  if (shape.Contiguous()) {
    std::memcpy(matrix.data.data(), base, matrix.data.size() * sizeof(float));
    return matrix;
  }
  for (uint64_t r = 0; r < shape.rows; ++r) {
    const char* row = base + static_cast<ssize_t>(r) * shape.row_stride;
    float* out = matrix.Row(r);
    for (uint64_t c = 0; c < shape.cols; ++c) {
      std::memcpy(out + c, row + static_cast<ssize_t>(c) * shape.col_stride, sizeof(float));
    }
  }
  return matrix;
}

}  // namespace

Matrix<float> MatrixFromNumpyArray(const py::handle& array, bool allow_1d) {
  // The buffer_info releases the buffer when it goes out of scope, also on a throw.
  const py::buffer_info info = py::reinterpret_borrow<py::buffer>(array).request();
  return CopyOf(info, ShapeOf(info, allow_1d));
}

ArrayRows::ArrayRows(const py::handle& array) : info_(py::reinterpret_borrow<py::buffer>(array).request()) {
  const ArrayShape shape = ShapeOf(info_, false);
  if (!shape.Contiguous()) {
    copy_ = CopyOf(info_, shape);
    rows_ = copy_;
    return;
  }
  rows_.data = static_cast<const float*>(info_.ptr);
  rows_.rows = shape.rows;
  rows_.cols = shape.cols;
  rows_.values = shape.rows * shape.cols;
}

namespace {

// Appends `count` values of type T found `stride` bytes apart, each rounded
// to float32.
template <typename T>
void AppendStrided(const char* base, ssize_t stride, size_t count, std::vector<float>& out) {
  const size_t start = out.size();
  out.resize(start + count);
  for (size_t i = 0; i < count; ++i) {
    T value;
    std::memcpy(&value, base + static_cast<ssize_t>(i) * stride, sizeof(T));
    out[start + i] = static_cast<float>(value);
  }
}

}  // namespace

bool AppendNumpyVector(const py::handle& value, std::vector<float>& out) {
  // Only objects with a buffer can be arrays: a list never loads NumPy here.
  // The array's own fields are read, as making a buffer view of each row
  // of a matrix cost more than copying its values.
  if (!PyObject_CheckBuffer(value.ptr()) || !py::isinstance<py::array>(value)) return false;
  const auto array = py::reinterpret_borrow<py::array>(value);
  if (array.ndim() != 1) return false;
  const auto count = static_cast<size_t>(array.shape(0));
  const auto* base = static_cast<const char*>(array.data());
  if (base == nullptr && count != 0) return false;
  if (py::array_t<float>::check_(value)) {
    AppendStrided<float>(base, array.strides(0), count, out);
  } else if (py::array_t<double>::check_(value)) {
    AppendStrided<double>(base, array.strides(0), count, out);
  } else {
    return false;
  }
  return true;
}

}  // namespace tavrel::python
