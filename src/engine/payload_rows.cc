/*
 * Converts item payloads between byte matrices and float32 vector rows. BatchPayloads picks a
 * batch's payload source and reads it in place. PayloadRows and CopyPayloadRows copy vector rows
 * into a byte matrix, reusing its storage. PayloadVectorView and PayloadVectors turn stored bytes
 * back into floats, after CheckWholeVectors has checked the shape.
 */
#include "engine/payload_rows.h"

#include <cstring>
#include <stdexcept>

#include "base/fresh_pages.h"

namespace tavrel {

PayloadBytes BatchPayloads(const ItemBatch& batch) {
  PayloadBytes bytes;
  const VectorRows& vectors = batch.payload_vectors;
  if (vectors.data != nullptr) {
    // `values` counts floats, so 3 rows of 4 columns need 12; the row width in bytes is then cols
    // * sizeof(float).
    if (vectors.values != vectors.rows * vectors.cols) {
      throw std::invalid_argument("The payload matrix does not hold rows x cols bytes.");
    }
    bytes.data = reinterpret_cast<const uint8_t*>(vectors.data);
    bytes.rows = vectors.rows;
    bytes.width = vectors.cols * sizeof(float);
  } else {
    const Matrix<uint8_t>& payloads = batch.payloads;
    if (payloads.data.size() != payloads.rows * payloads.cols) {
      throw std::invalid_argument("The payload matrix does not hold rows x cols bytes.");
    }
    bytes.data = payloads.data.data();
    bytes.rows = payloads.rows;
    bytes.width = payloads.cols;
  }
  // An empty payload, by zero rows or zero width, reports width 0, so callers can test the width
  // alone; for example, 0 rows of 16 bytes gives width 0.
  if (bytes.rows * bytes.width == 0) bytes.width = 0;
  return bytes;
}

Matrix<uint8_t> PayloadRows(const VectorRows& vectors) {
  Matrix<uint8_t> payloads;
  CopyPayloadRows(vectors, nullptr, 0, vectors.rows, payloads);
  return payloads;
}

void CopyPayloadRows(const VectorRows& vectors, const std::vector<size_t>* positions, uint64_t first,
                     uint64_t count, Matrix<uint8_t>& payloads) {
  const uint64_t row_bytes = vectors.cols * sizeof(float);
  payloads.rows = count;
  payloads.cols = row_bytes;
  const uint64_t bytes = count * row_bytes;
  // Storage is replaced only when it is too small. Swapping first frees the old buffer before the
  // new one is reserved, and the new pages are touched up front.
  if (bytes > payloads.data.capacity()) {
    std::vector<uint8_t>().swap(payloads.data);
    payloads.data.reserve(bytes);
    FaultInPages(payloads.data.data(), bytes);
  }
  if (positions == nullptr) {
    // Copied in one pass, without zeroing the rows first.
    const auto* begin = reinterpret_cast<const uint8_t*>(count == 0 ? nullptr : vectors.Row(first));
    payloads.data.assign(begin, begin + bytes);
    return;
  }
  payloads.data.resize(bytes);
  // Zero-width rows leave nothing to copy; resize has already made the data empty.
  if (row_bytes == 0) return;
  for (uint64_t i = 0; i < count; ++i) {
    // `first` offsets into `positions`, not into `vectors`.
    std::memcpy(payloads.Row(i), vectors.Row((*positions)[first + i]), row_bytes);
  }
}

namespace {

void CheckWholeVectors(const Matrix<uint8_t>& payloads) {
  // A width of 10 bytes fails, since it is not a whole number of floats.
  if (payloads.cols % sizeof(float) != 0 || payloads.data.size() != payloads.rows * payloads.cols) {
    throw std::runtime_error("Stored payloads are not whole float32 vectors.");
  }
}

}  // namespace

VectorRows PayloadVectorView(const Matrix<uint8_t>& payloads) {
  CheckWholeVectors(payloads);
  VectorRows view;
  // Only the pair kernels read these rows, through loads that may alias bytes.
  view.data = reinterpret_cast<const float*>(payloads.data.data());
  view.rows = payloads.rows;
  view.cols = payloads.cols / sizeof(float);
  view.values = view.rows * view.cols;
  return view;
}

Matrix<float> PayloadVectors(const Matrix<uint8_t>& payloads) {
  CheckWholeVectors(payloads);
  Matrix<float> vectors(payloads.rows, payloads.cols / sizeof(float));
  // Empty data skips memcpy, so no null pointer reaches it.
  if (!payloads.data.empty()) std::memcpy(vectors.data.data(), payloads.data.data(), payloads.data.size());
  return vectors;
}

}  // namespace tavrel
