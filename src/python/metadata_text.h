// Item metadata turned into the text the index stores, byte for byte as
// json.JSONEncoder(allow_nan=False).encode writes it, without a call into
// the json module per item, which would weigh heavily on a dict-mode upsert
// (bench/run.sh upsert measures it). Callers hold the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tavrel::python {

class MetadataWriter {
 public:
  // The text of `value`. Values the native writer does not take as they
  // stand (any type but dict, list, tuple, str, int, float, bool and None
  // themselves, a float that is not finite, a key of another type, nesting
  // deeper than the index stores, which also stops at a cycle) go to the
  // encoder, whose text or error they get.
  std::string Write(const pybind11::handle& value);

 private:
  pybind11::object encode_;  // the encoder's encode, once a value needs it
};

}  // namespace tavrel::python
