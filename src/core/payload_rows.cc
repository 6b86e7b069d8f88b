/*
 * Converts float32 vector rows into rows of four bytes per value and back, by copying the bytes as
 * they lie in memory, so each row keeps its position.
 */
#include "core/payload_rows.h"

#include <cstring>
#include <stdexcept>

namespace tavrel {

Matrix<uint8_t> PayloadRows(const Matrix<float>& vectors) {
  Matrix<uint8_t> payloads(vectors.rows, vectors.cols * sizeof(float));
  if (!vectors.data.empty()) {
    std::memcpy(payloads.data.data(), vectors.data.data(), vectors.data.size() * sizeof(float));
  }
  return payloads;
}

Matrix<float> PayloadVectors(const Matrix<uint8_t>& payloads) {
  // Refused unless the bytes form whole floats: a 2 x 12 byte matrix becomes 2 x 3 floats, while 2
  // x 10 is refused.
  if (payloads.cols % sizeof(float) != 0 || payloads.data.size() != payloads.rows * payloads.cols) {
    throw std::runtime_error("Stored payloads are not whole float32 vectors.");
  }
  Matrix<float> vectors(payloads.rows, payloads.cols / sizeof(float));
  if (!payloads.data.empty()) std::memcpy(vectors.data.data(), payloads.data.data(), payloads.data.size());
  return vectors;
}

}  // namespace tavrel
