// EncryptedIndex.upsert: turns the two calling forms into the native lists
// and hands them to EncryptedIndex::Upsert.
//   upsert([{"id": ..., "vector": ..., "contents": ..., "metadata": ...}, ...])
//   upsert(ids, vectors)   ids: list of str/bytes or a 1-D numpy array,
//                          vectors: 2-D numpy float32 array, one row per id
// Item metadata becomes json.dumps text (strict JSON: NaN and infinities are
// refused); str contents without a vector are embedded by the index's model.
#pragma once

#include <pybind11/pybind11.h>

#include "core/encrypted_index.h"

namespace tavrel::python {

// Every failure is raised as ValueError carrying the underlying text. Called
// with the interpreter lock held; the lock is released only while the
// converted items are stored.
void UpsertBinding(EncryptedIndex& index, const pybind11::object& arg1, const pybind11::object& arg2);

}  // namespace tavrel::python
