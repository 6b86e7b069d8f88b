// A read-only view of rows of float32 vectors where they lie: a
// Matrix<float>, or the payload bytes of fetched items, which the scan reads
// without copying them into float storage first.
//
// Rows viewed in byte storage hold float objects only as bytes, so they may
// be read only through memcpy or unaligned vector loads (which may alias any
// storage), never through a plain float lvalue. The pair kernels read item
// rows that way and nothing else reads them.
#pragma once

#include <cstdint>

#include "core/matrix.h"

namespace tavrel {

struct VectorRows {
  const float* data = nullptr;
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint64_t values = 0;  // floats `data` really holds, checked against rows x cols before use

  VectorRows() = default;
  // Views a matrix for the duration of a call; implicit so that a matrix
  // can be passed wherever rows are read.
  VectorRows(const Matrix<float>& m)  // NOLINT(google-explicit-constructor)
      : data(m.data.data()), rows(m.rows), cols(m.cols), values(m.data.size()) {}

  const float* Row(uint64_t r) const { return data + r * cols; }
};

}  // namespace tavrel
