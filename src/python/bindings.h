// Registration of each Python class; called in this order by the module entry.
#pragma once

#include <pybind11/pybind11.h>

namespace tavrel::python {

void BindDBConfig(pybind11::module_& m);
void BindLogger(pybind11::module_& m);
void BindIndexConfig(pybind11::module_& m);  // IndexConfig, then IndexIVFFlat
void BindClient(pybind11::module_& m);
void BindEncryptedIndex(pybind11::module_& m);

}  // namespace tavrel::python
