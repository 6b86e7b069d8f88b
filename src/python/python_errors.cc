#include "python/python_errors.h"

namespace py = pybind11;

namespace tavrel::python {

std::string TextOf(PyObject* object, const std::string& fallback) {
  PyObject* text = object != nullptr ? PyObject_Str(object) : nullptr;
  std::string result = fallback;
  if (text != nullptr) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) result.assign(utf8, static_cast<size_t>(size));
    Py_DECREF(text);
  }
  PyErr_Clear();
  return result;
}

std::string PythonErrorText(const py::error_already_set& error) {
  // A pending error would make the calls below fail; the one described is
  // held by `error` itself.
  py::error_scope pending;
  PyObject* name = error.type() ? PyObject_GetAttrString(error.type().ptr(), "__name__") : nullptr;
  const std::string type_name = TextOf(name, "Exception");
  Py_XDECREF(name);
  const std::string message = TextOf(error.value().ptr(), "");
  return message.empty() ? type_name : type_name + ": " + message;
}

}  // namespace tavrel::python
