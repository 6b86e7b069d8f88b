// Conversions of vectors handed in from Python into row-major float matrices.
// Both copy: the result owns its data. Callers hold the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "core/matrix.h"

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

}  // namespace tavrel::python
