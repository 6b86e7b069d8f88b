#include "python/metadata_text.h"

#include <charconv>
#include <cmath>
#include <cstddef>

#include "filter/filter.h"
#include "python/json_ascii.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tavrel::python {

namespace {

// Writes values the way the json module's C encoder does with its default
// separators (", " and ": "), for exact built-in types only: no Python code
// runs while it walks, so nothing can change under it. Each function
// returns false, leaving `out` part-written, for a value it does not take.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  bool Value(PyObject* value, size_t depth) {
    if (value == Py_None) return Literal("null");
    if (value == Py_True) return Literal("true");
    if (value == Py_False) return Literal("false");
    if (PyUnicode_CheckExact(value)) return String(value);
    if (PyLong_CheckExact(value)) return Int(value);
    if (PyFloat_CheckExact(value)) return Float(value);
    // Deeper than the index stores (or a cycle): the encoder reports it.
    if (depth >= kMaxJsonDepth) return false;
    if (PyDict_CheckExact(value)) return Dict(value, depth + 1);
    if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
      return Items(PySequence_Fast_ITEMS(value), PySequence_Fast_GET_SIZE(value), depth + 1);
    }
    return false;
  }

 private:
  bool Literal(const char* text) {
    out_ += text;
    return true;
  }

  bool String(PyObject* text) {
    if (PyUnicode_READY(text) != 0) {
      PyErr_Clear();
      return false;
    }
    const void* data = PyUnicode_DATA(text);
    const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
    switch (PyUnicode_KIND(text)) {
      case PyUnicode_1BYTE_KIND: AppendAsciiJsonString(out_, static_cast<const Py_UCS1*>(data), length); break;
      case PyUnicode_2BYTE_KIND: AppendAsciiJsonString(out_, static_cast<const Py_UCS2*>(data), length); break;
      default: AppendAsciiJsonString(out_, static_cast<const Py_UCS4*>(data), length); break;
    }
    return true;
  }

  // An int's decimal digits, as int.__repr__ writes them.
  bool Int(PyObject* value) {
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
      if (small == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      char digits[24];
      const auto written = std::to_chars(digits, digits + sizeof digits, small);
      out_.append(digits, written.ptr);
      return true;
    }
    const py::object text = py::reinterpret_steal<py::object>(PyObject_Repr(value));
    if (!text) {
      PyErr_Clear();  // too many digits for the interpreter's limit: the encoder raises
      return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) {
      PyErr_Clear();
      return false;
    }
    out_.append(utf8, static_cast<size_t>(size));
    return true;
  }

  // float.__repr__'s text; NaN and the infinities are the encoder's to refuse.
  bool Float(PyObject* value) {
    const double number = PyFloat_AS_DOUBLE(value);
    if (!std::isfinite(number)) return false;
    char* text = PyOS_double_to_string(number, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) {
      PyErr_Clear();
      return false;
    }
    out_ += text;
    PyMem_Free(text);
    return true;
  }

  // A key as the encoder turns it into a string: str as it stands; a float,
  // an int, True, False or None by its JSON text.
  bool Key(PyObject* key) {
    if (PyUnicode_CheckExact(key)) return String(key);
    out_ += '"';
    const bool written = key == Py_None   ? Literal("null")
                         : key == Py_True  ? Literal("true")
                         : key == Py_False ? Literal("false")
                         : PyLong_CheckExact(key) ? Int(key)
                         : PyFloat_CheckExact(key) && Float(key);
    out_ += '"';
    return written;
  }

  bool Dict(PyObject* dict, size_t depth) {
    out_ += '{';
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool first = true;
    while (PyDict_Next(dict, &position, &key, &value)) {
      if (!first) out_ += ", ";
      first = false;
      if (!Key(key)) return false;
      out_ += ": ";
      if (!Value(value, depth)) return false;
    }
    out_ += '}';
    return true;
  }

  bool Items(PyObject* const* items, Py_ssize_t count, size_t depth) {
    out_ += '[';
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (i != 0) out_ += ", ";
      if (!Value(items[i], depth)) return false;
    }
    out_ += ']';
    return true;
  }

  std::string& out_;
};

}  // namespace


std::string MetadataWriter::Write(const py::handle& value) {
  std::string text;
  if (TextWriter(text).Value(value.ptr(), 0)) return text;
  if (!encode_) encode_ = py::module_::import("json").attr("JSONEncoder")("allow_nan"_a = false).attr("encode");
  return py::cast<std::string>(encode_(value));
}

}  // namespace tavrel::python
