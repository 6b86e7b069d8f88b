// The vectors of a dict-mode upsert, read item by item into one buffer.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

#include "core/matrix.h"

namespace tavrel::python {

// Every item's vector, one after another in one buffer: no allocation per
// item, and no copy when the items' vectors arrive in item order: vectors
// of their own, copied into the matrix after, are a large share of a
// dict-mode upsert (bench/run.sh upsert).
class ItemVectors {
 public:
  explicit ItemVectors(size_t items) : begin_(items, 0), size_(items, 0) {}

  // Item `item`'s vector from a sequence of numbers. A list of Python
  // floats and a 1-D float32 or float64 NumPy array, the common cases, are
  // read directly; anything else goes through the binding library's
  // conversion (and its cast error).
  void Read(size_t item, const pybind11::handle& value);
  // Item `item`'s vector from `count` floats.
  void Set(size_t item, const float* values, size_t count);

  // One row per item. Rows of different lengths are refused with
  // std::invalid_argument (ValueError), naming the first that differs from
  // row 0. Leaves this empty.
  Matrix<float> TakeRows();

 private:
  // Notes item `item`'s `count` values, the last appended.
  void Added(size_t item, size_t count);

  std::vector<float> values_;
  std::vector<size_t> begin_;
  std::vector<size_t> size_;
};

}  // namespace tavrel::python
