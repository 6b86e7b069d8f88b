#include <pybind11/pybind11.h>

#include "core/encrypted_index.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace tavrel::python {

namespace {

constexpr const char* kIsTrainedDoc = R"doc(
    Checks if the index has been trained.

    Returns:
        bool: True if the index has been trained, False otherwise.
)doc";

constexpr const char* kIndexNameDoc = R"doc(Get the name of the index.

Returns:
    str: The name of the index.
)doc";

}  // namespace

void BindEncryptedIndex(py::module_& m) {
  // Objects of this class come only from Client methods: no constructor.
  py::class_<EncryptedIndex>(m, "EncryptedIndex")
      .def("is_trained", &EncryptedIndex::IsTrained, kIsTrainedDoc)
      .def("index_name", &EncryptedIndex::IndexName, kIndexNameDoc);
}

}  // namespace tavrel::python
