// EncryptedIndex.train_and_serialize: trains the index's centroids on the
// caller's vectors without the interpreter lock and returns the serialized
// index as bytes. (EncryptedIndex.train needs no conversion of its own and
// is bound with the other index methods.)
#pragma once

#include <pybind11/pybind11.h>

#include "core/encrypted_index.h"
#include "core/training_config.h"

namespace tavrel::python {

// `vectors` is the float32 array the argument conversion produced; it must
// be 2-D (otherwise RuntimeError, before anything runs). A std::runtime_error
// of training, serialization or deletion is raised as ValueError; other
// native exceptions keep their standard translation.
pybind11::bytes TrainAndSerializeBinding(EncryptedIndex& index, const pybind11::handle& vectors,
                                         const TrainingConfig& config, bool delete_index);

}  // namespace tavrel::python
