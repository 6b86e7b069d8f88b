#include "python/metadata_objects.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "filter/filter.h"

namespace py = pybind11;

namespace tavrel::python {

namespace {

// Keys kept for the texts read after: at most this many, of at most this
// many bytes each.
constexpr size_t kMostKeys = 1024;
constexpr size_t kMostKeyBytes = 64;

// Builds a text's Python object event by event, each value as json.loads
// makes it. An event it cannot turn into that object ends the parse
// (false), and the text goes to json.loads instead.
class ObjectBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit ObjectBuilder(KeyTexts& keys) : keys_(keys) {}

  bool null() override { return Put(py::none()); }
  bool boolean(bool value) override { return Put(py::bool_(value)); }
  bool number_integer(number_integer_t value) override { return Put(Steal(PyLong_FromLongLong(value))); }
  bool number_unsigned(number_unsigned_t value) override {
    return Put(Steal(PyLong_FromUnsignedLongLong(value)));
  }
  bool number_float(number_float_t, const string_t& lexeme) override {
    // A whole number beyond 64 bits reaches here as a double; json.loads
    // gives the exact int.
    bool whole = !lexeme.empty();
    for (size_t i = 0; i < lexeme.size() && whole; ++i) {
      whole = (lexeme[i] >= '0' && lexeme[i] <= '9') || (i == 0 && lexeme[i] == '-');
    }
    if (whole) return Put(Steal(PyLong_FromString(lexeme.c_str(), nullptr, 10)));
    // The digits read as float() and json.loads read them.
    const double value = PyOS_string_to_double(lexeme.c_str(), nullptr, nullptr);
    if (value == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return Put(Steal(PyFloat_FromDouble(value)));
  }
  bool string(string_t& value) override { return Put(Text(value)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Steal(PyDict_New())); }
  bool key(string_t& value) override {
    // The hits of one answer mostly repeat the same few keys: each is made
    // (and its hash computed) once per answer.
    if (value.size() > kMostKeyBytes) {
      key_ = Text(value);
      return static_cast<bool>(key_);
    }
    const auto known = keys_.find(value);
    if (known != keys_.end()) {
      key_ = known->second;
      return true;
    }
    key_ = Text(value);
    if (key_ && keys_.size() < kMostKeys) keys_.emplace(value, key_);
    return static_cast<bool>(key_);
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Steal(PyList_New(0))); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  py::object Take() { return std::move(root_); }

 private:
  // Null when the interpreter could not make the object; its error is
  // dropped, as json.loads then meets the same text.
  static py::object Steal(PyObject* object) {
    if (object == nullptr) PyErr_Clear();
    return py::reinterpret_steal<py::object>(object);
  }
  static py::object Text(const string_t& value) {
    return Steal(PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "strict"));
  }

  // Adds a value to the open container (under the last key for an object),
  // or makes it the root.
  bool Put(const py::object& value) {
    if (!value) return false;
    if (open_.empty()) {
      root_ = value;
      return true;
    }
    PyObject* container = open_.back().ptr();
    const int failed = PyDict_Check(container) ? PyDict_SetItem(container, key_.ptr(), value.ptr())
                                               : PyList_Append(container, value.ptr());
    if (failed != 0) PyErr_Clear();
    return failed == 0;
  }
  // Nesting deeper than the filters read goes to json.loads, which refuses
  // what it cannot recurse into.
  bool Open(py::object container) {
    if (open_.size() >= kMaxJsonDepth || !Put(container)) return false;
    open_.push_back(std::move(container));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  KeyTexts& keys_;
  py::object root_;
  py::object key_;
  std::vector<py::object> open_;
};

}  // namespace

py::str Utf8Text(const std::string& bytes) {
  PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}


py::object MetadataReader::Read(const std::string& text) {
  if (text.empty()) return py::dict();
  // The native parser skips a leading byte-order mark, which json.loads refuses.
  const bool byte_order_mark = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  if (!byte_order_mark) {
    ObjectBuilder builder(keys_);
    if (Json::sax_parse(text, &builder)) {
      py::object object = builder.Take();
      if (object) return object;
    }
  }
  if (!loads_) loads_ = py::module_::import("json").attr("loads");
  return loads_(Utf8Text(text));
}

}  // namespace tavrel::python
