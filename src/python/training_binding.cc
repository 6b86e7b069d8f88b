/*
 * Converts the caller's 2-D float32 vectors to a matrix with the interpreter lock held, then
 * trains and serializes with the lock released, and copies the result into a bytes object. The
 * lock is held again before a runtime_error becomes ValueError.
 */
#include "python/training_binding.h"

#include <stdexcept>
#include <vector>

#include "python/convert.h"

namespace py = pybind11;

namespace tavrel::python {

py::bytes TrainAndSerializeBinding(EncryptedIndex& index, const py::handle& vectors, const TrainingConfig& config,
                                   bool delete_index) {
  const Matrix<float> matrix = MatrixFromNumpyArray(vectors, false);
  std::vector<uint8_t> serialized;
  try {
    py::gil_scoped_release release;
    serialized = index.TrainAndSerialize(matrix, config, delete_index);
  } catch (const std::runtime_error& e) {
    throw py::value_error(e.what());
  }
  return py::bytes(reinterpret_cast<const char*>(serialized.data()), serialized.size());
}

}  // namespace tavrel::python
