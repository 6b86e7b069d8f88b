// EncryptedIndex.query: builds the query matrix (a float32 array, a list of
// rows, or the embedding of a text), the filter text and the include codes,
// runs EncryptedIndex::Query without the interpreter lock and turns the
// results into hit dicts {"id", "distance", "metadata"}.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/encrypted_index.h"

namespace tavrel::python {

// One list of hit dicts for a single query given as a 1-D array, a list of
// one non-empty row or a text; otherwise one such list per query row.
// A std::runtime_error of the search is raised as ValueError; other native
// exceptions keep their standard translation (std::bad_alloc: MemoryError).
pybind11::list QueryBinding(EncryptedIndex& index, const pybind11::object& query_vector,
                            const pybind11::object& query_contents, uint64_t top_k, uint64_t n_probes,
                            const pybind11::dict& filters, const std::vector<std::string>& include, bool greedy);

}  // namespace tavrel::python
