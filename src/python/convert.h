// Conversions of vectors handed in from Python into row-major float matrices.
// The matrices own a copy of their data; ArrayRows views an array where it
// can. Callers hold the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "core/matrix.h"
#include "engine/vector_rows.h"

namespace tavrel::python {

// The items of a list as they stand at entry, in a tuple of their own:
// Python code that runs while a binding walks them (a key's __eq__, a
// mapping's items(), a number's __float__) may change the caller's list but
// never the number or the objects the walk sees.
pybind11::tuple Snapshot(const pybind11::list& list);

// Rows already converted to floats. Rows of different lengths are refused with
// std::invalid_argument (ValueError).
Matrix<float> MatrixFromRows(const std::vector<std::vector<float>>& rows);

// Appends the values of a 1-D NumPy array of float32 (as they stand) or
// float64 (each rounded to float32, as the element-by-element conversion
// rounds it) to `out`, read through the buffer protocol, honouring the
// stride. False, with `out` untouched, for any other value.
bool AppendNumpyVector(const pybind11::handle& value, std::vector<float>& out);

// Refuses row `row` of `length` values when row 0 has `first_length`:
// std::invalid_argument (ValueError) naming both.
void CheckRowLength(size_t row, size_t length, size_t first_length);

// A float32 array read through the buffer protocol, honouring its strides.
// 2-D always; 1-D only with allow_1d (as one row). Failures: std::runtime_error.
Matrix<float> MatrixFromNumpyArray(const pybind11::handle& array, bool allow_1d);

// The rows of a 2-D float32 array, refused as MatrixFromNumpyArray refuses
// it: viewed where they lie when each row follows the last, else copied.
// The array's buffer stays exported while this object lives (NumPy then
// refuses to resize it), so the view may be read without the interpreter
// lock; the object itself is made and destroyed under the lock. Values
// another thread writes meanwhile may or may not be seen.
class ArrayRows {
 public:
  explicit ArrayRows(const pybind11::handle& array);
  ArrayRows(const ArrayRows&) = delete;
  ArrayRows& operator=(const ArrayRows&) = delete;

  const VectorRows& rows() const { return rows_; }

 private:
  pybind11::buffer_info info_;
  Matrix<float> copy_;
  VectorRows rows_;
};

}  // namespace tavrel::python
