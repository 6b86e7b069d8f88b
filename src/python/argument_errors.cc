#include "python/argument_errors.h"

#include "python/python_errors.h"

#include <string>

namespace py = pybind11;

namespace tavrel::python {

namespace {

// The binding library's dispatcher, shared by every function it makes.
struct LibraryDispatch : py::cpp_function {
  static PyCFunction Pointer() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&LibraryDispatch::dispatcher));
  }
  static PyObject* Call(PyObject* self, PyObject* args, PyObject* kwargs) { return dispatcher(self, args, kwargs); }
};

// The library's refusal of arguments, as opposed to a TypeError raised by a
// callable's own body, which passes through unchanged.
bool IsArgumentMismatch(const std::string& message) {
  return message.find("(): incompatible function arguments") != std::string::npos ||
         message.find("(): incompatible constructor arguments") != std::string::npos ||
         message.find("Invoked with") != std::string::npos;
}

// The text of the pending exception's value; the exception stays pending.
std::string PendingMessage() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string message = TextOf(value, "");
  PyErr_Restore(type, value, traceback);
  return message;
}

std::string NameOf(py::handle scope) {
  if (!scope) return "";
  PyObject* name = PyObject_GetAttrString(scope.ptr(), "__name__");
  std::string result = TextOf(name, "");
  Py_XDECREF(name);
  return result;
}

// Name and expected signatures of the callable whose record `self` holds.
std::string ExpectedCall(PyObject* self) {
  const auto* record = static_cast<const py::detail::function_record*>(
      PyCapsule_GetPointer(self, py::detail::get_function_record_capsule_name()));
  if (record == nullptr) {
    PyErr_Clear();
    return "incompatible function arguments.";
  }
  const std::string scope = NameOf(record->scope);
  // A property's accessor has no name of its own.
  const std::string name = *record->name != '\0' ? record->name : "<property>";
  std::string text = (scope.empty() ? "" : scope + ".") + name + "(): incompatible " +
                     (record->is_constructor ? "constructor" : "function") + " arguments. Expected: ";
  for (const py::detail::function_record* overload = record; overload != nullptr; overload = overload->next) {
    if (overload != record) text += " or ";
    text += std::string(overload->name) + overload->signature;
  }
  return text;
}

PyObject* DispatchHidingArguments(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* result = LibraryDispatch::Call(self, args, kwargs);
  if (result != nullptr || !PyErr_ExceptionMatches(PyExc_TypeError)) return result;
  // Called by the interpreter: no exception may leave here.
  try {
    if (!IsArgumentMismatch(PendingMessage())) return nullptr;
    // The refusal goes with its cause: either may hold a value.
    PyErr_Clear();
    const std::string message = ExpectedCall(self);
    PyErr_SetString(PyExc_TypeError, message.c_str());
  } catch (...) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "incompatible function arguments");
  }
  return nullptr;
}

void GuardFunction(PyObject* function) {
  if (function == nullptr || !PyCFunction_Check(function)) return;
  PyMethodDef* definition = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
  if (definition->ml_meth == LibraryDispatch::Pointer()) {
    definition->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(DispatchHidingArguments));
  }
}

void GuardAttributeOf(PyObject* owner, const char* name) {
  PyObject* value = PyObject_GetAttrString(owner, name);
  GuardFunction(value);
  Py_XDECREF(value);
  PyErr_Clear();
}

// A class attribute: a method, a static method, a property or a function.
void GuardAttribute(PyObject* value) {
  if (PyInstanceMethod_Check(value)) {
    GuardFunction(PyInstanceMethod_GET_FUNCTION(value));
  } else if (PyObject_TypeCheck(value, &PyStaticMethod_Type)) {
    GuardAttributeOf(value, "__func__");
  } else if (PyObject_TypeCheck(value, &PyProperty_Type)) {
    for (const char* accessor : {"fget", "fset", "fdel"}) GuardAttributeOf(value, accessor);
  } else {
    GuardFunction(value);
  }
}

}  // namespace

void HideArgumentValues(py::module_& m) {
  for (const auto& entry : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
    PyObject* value = entry.second.ptr();
    if (!PyType_Check(value)) {
      GuardAttribute(value);
      continue;
    }
    PyObject* members = reinterpret_cast<PyTypeObject*>(value)->tp_dict;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* member = nullptr;
    while (PyDict_Next(members, &position, &key, &member)) GuardAttribute(member);
  }
}

}  // namespace tavrel::python
