// An item's payload is its float32 vector's bytes. These two conversions are
// the only place that turns one into the other.
#pragma once

#include "core/matrix.h"

namespace tavrel {

// One payload row per vector, copied.
Matrix<uint8_t> PayloadRows(const Matrix<float>& vectors);

// One vector per payload row, copied. Rows whose width is not whole floats,
// or a matrix whose data does not match its shape, are refused with
// std::runtime_error: stored payloads are not trusted.
Matrix<float> PayloadVectors(const Matrix<uint8_t>& payloads);

}  // namespace tavrel
