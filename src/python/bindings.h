// Registration of each Python class; called in this order by the module entry.
#pragma once

#include <pybind11/pybind11.h>

namespace tavrel::python {

void BindDBConfig(pybind11::module_& m);
void BindLogger(pybind11::module_& m);
void BindIndexConfig(pybind11::module_& m);  // IndexConfig, then IndexIVFFlat
void BindClient(pybind11::module_& m);         // declares EncryptedIndex first, see below
void BindEncryptedIndex(pybind11::module_& m);  // adds the methods of the declared class
void BindTesting(pybind11::module_& m);         // the private submodule _testing

// Creates the EncryptedIndex class without methods. Client's methods return
// it, and their signatures name it only when it exists at their definition.
void DeclareEncryptedIndex(pybind11::module_& m);

}  // namespace tavrel::python
