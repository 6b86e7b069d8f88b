// The TypeError of a call whose arguments do not convert. The binding
// library's own text repeats the repr of every argument given, and with it a
// key or a connection string's password; every callable of the module
// reports instead its name and the signature it expects, never the values.
#pragma once

#include <pybind11/pybind11.h>

namespace tavrel::python {

// Makes every function the binding library made for the module's classes
// (methods, static methods, constructors, property accessors) report an
// argument mismatch as
//   "<Class>.<name>(): incompatible function arguments. Expected: <name><signature>"
// with the signature as the callable's docstring shows it. Called once, after
// every class is registered, so callables added later are covered too.
void HideArgumentValues(pybind11::module_& m);

}  // namespace tavrel::python
