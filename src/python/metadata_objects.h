// Stored metadata texts read back into Python objects, as json.loads reads
// them but without a call into the interpreter's json module per text: a
// batch answer holds one metadata object per hit, and a json.loads call per
// hit can take longer than the batch's scan (bench/run.sh search). Callers
// hold the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>

namespace tavrel::python {

// A str from UTF-8 bytes; invalid bytes raise Python's decoding error.
pybind11::str Utf8Text(const std::string& bytes);

// Key strs already made, by their UTF-8 bytes.
using KeyTexts = std::unordered_map<std::string, pybind11::object>;

class MetadataReader {
 public:
  // The object of a stored metadata text; an empty text is an empty dict.
  // Texts the native reader does not take as they stand (NaN or Infinity,
  // a lone surrogate escape, a byte-order mark, nesting deeper than the
  // filters read, numbers beyond a double, malformed JSON) go to
  // json.loads, whose answer or error they get, as before.
  pybind11::object Read(const std::string& text);

 private:
  pybind11::object loads_;  // json.loads, once a text needs it
  KeyTexts keys_;
};

}  // namespace tavrel::python
