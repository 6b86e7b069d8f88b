// An item's payload is its float32 vector's bytes. These conversions are the
// only place that turns one into the other.
#pragma once

#include <cstddef>
#include <vector>

#include "core/matrix.h"
#include "engine/vector_rows.h"

namespace tavrel {

// One payload row per vector, copied.
Matrix<uint8_t> PayloadRows(const VectorRows& vectors);

// The payload rows of `count` vectors, copied into `payloads` (whose storage
// is reused): rows first .. first + count - 1 of `vectors`, or with
// `positions`, the rows it names at those places. The caller keeps them in
// range.
void CopyPayloadRows(const VectorRows& vectors, const std::vector<size_t>* positions, uint64_t first,
                     uint64_t count, Matrix<uint8_t>& payloads);

// One vector per payload row, viewed where the bytes lie (no copy); valid
// while `payloads` is neither changed nor freed. Refused as below.
VectorRows PayloadVectorView(const Matrix<uint8_t>& payloads);

// One vector per payload row, copied. Rows whose width is not whole floats,
// or a matrix whose data does not match its shape, are refused with
// std::runtime_error: stored payloads are not trusted.
Matrix<float> PayloadVectors(const Matrix<uint8_t>& payloads);

}  // namespace tavrel
