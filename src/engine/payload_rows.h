// An item's payload is its float32 vector's bytes. These conversions are the
// only place that turns one into the other.
#pragma once

#include <cstddef>
#include <vector>

#include "core/matrix.h"
#include "engine/engine_types.h"
#include "engine/vector_rows.h"

namespace tavrel {

// The payload rows a batch's records are built from, read where they lie:
// `rows` rows of `width` bytes one after another from `data`; width 0 when
// the batch carries no payload.
struct PayloadBytes {
  const uint8_t* data = nullptr;
  uint64_t rows = 0;
  uint64_t width = 0;

  const uint8_t* Row(uint64_t k) const { return data + k * width; }
};

// The batch's payload_vectors when set, else its payloads matrix. Rows whose
// values do not match their shape are refused with std::invalid_argument.
PayloadBytes BatchPayloads(const ItemBatch& batch);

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
