#include "engine/payload_rows.h"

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

namespace {

void CheckWholeVectors(const Matrix<uint8_t>& payloads) {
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
  if (!payloads.data.empty()) std::memcpy(vectors.data.data(), payloads.data.data(), payloads.data.size());
  return vectors;
}

}  // namespace tavrel
