/*
 * Gathers each item's vector into one shared float buffer, in whatever order items arrive. begin_
 * and size_ record where each item's slice starts and how long it is. TakeRows checks that all
 * rows share row 0's length, then either moves the buffer into the matrix or copies the rows out.
 */
#include "python/item_vectors.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <utility>

#include "python/convert.h"

namespace py = pybind11;

namespace tavrel::python {

void ItemVectors::Read(size_t item, const py::handle& value) {
  const size_t start = values_.size();
  begin_[item] = start;
  if (AppendNumpyVector(value, values_)) {
    Added(item, values_.size() - start);
    return;
  }
  // The fast path applies only to an exact list of exact floats. For [1.0, 2], the int stops the
  // loop at i = 1.
  if (PyList_CheckExact(value.ptr())) {
    const auto size = static_cast<size_t>(PyList_GET_SIZE(value.ptr()));
    values_.resize(start + size);
    size_t i = 0;
    for (; i < size; ++i) {
      PyObject* element = PyList_GET_ITEM(value.ptr(), static_cast<Py_ssize_t>(i));
      if (!PyFloat_CheckExact(element)) break;
      values_[start + i] = static_cast<float>(PyFloat_AS_DOUBLE(element));
    }
    if (i == size) {
      Added(item, size);
      return;
    }
    // This truncates back to start, so the general conversion appends onto a clean buffer.
    values_.resize(start);
  }
  const std::vector<float> converted = py::cast<std::vector<float>>(value);
  Set(item, converted.data(), converted.size());
}

void ItemVectors::Set(size_t item, const float* values, size_t count) {
  begin_[item] = values_.size();
  values_.insert(values_.end(), values, values + count);
  Added(item, count);
}

// With 1000 items and a first vector of 128 floats, the buffer reserves 128000 floats.
void ItemVectors::Added(size_t item, size_t count) {
  size_[item] = count;
  // The first vector sets the room for all: every other has its length.
  if (values_.size() == count) values_.reserve(count * size_.size());
}

Matrix<float> ItemVectors::TakeRows() {
  Matrix<float> matrix;
  const size_t rows = size_.size();
  if (rows == 0) return matrix;
  const size_t cols = size_.front();
  for (size_t r = 1; r < rows; ++r) CheckRowLength(r, size_[r], cols);
  matrix.rows = rows;
  matrix.cols = cols;
  // The buffer can be moved only if each row starts at r * cols and nothing else is stored. With 3
  // rows of 4, begin_ must be 0, 4, 8 and the size 12.
  bool in_order = values_.size() == rows * cols;
  for (size_t r = 0; r < rows && in_order; ++r) in_order = begin_[r] == r * cols;
  if (in_order) {
    matrix.data = std::move(values_);
  } else {
    matrix.data.resize(rows * cols);
    for (size_t r = 0; r < rows; ++r) {
      std::copy_n(values_.begin() + static_cast<std::ptrdiff_t>(begin_[r]), cols, matrix.Row(r));
    }
  }
  // This resets the buffer, which may have been moved from, to a definite empty state.
  values_ = {};
  begin_.clear();
  size_.clear();
  return matrix;
}

}  // namespace tavrel::python
