// How a Python error met inside native code is worded in the module's own
// messages. Callers hold the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tavrel::python {

// The error's type name, ": " and its message, as the last line of a
// traceback shows them. The traceback itself is left out: it names files and
// lines of the caller's program and may quote their source.
std::string PythonErrorText(const pybind11::error_already_set& error);

// str() of `object` as UTF-8, or `fallback` when it cannot be had; clears any
// error the conversion raised.
std::string TextOf(PyObject* object, const std::string& fallback);

}  // namespace tavrel::python
