// Conversions of vectors handed in from Python into row-major float matrices.
// Both copy: the result owns its data. Callers hold the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "core/matrix.h"

namespace tavrel::python {

// Rows already converted to floats. Rows of different lengths are refused with
// std::invalid_argument (ValueError).
Matrix<float> MatrixFromRows(const std::vector<std::vector<float>>& rows);

// A float32 array read through the buffer protocol, honouring its strides.
// 2-D always; 1-D only with allow_1d (as one row). Failures: std::runtime_error.
Matrix<float> MatrixFromNumpyArray(const pybind11::handle& array, bool allow_1d);

}  // namespace tavrel::python
