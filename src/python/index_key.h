// The 32-byte key argument of Client's methods. It converts as a list of 32
// ints would (any sequence of 32 ints from 0 to 255, a bytes object of
// length 32 included) and shows the same annotation in the signature, but a
// value that does not convert still reaches the method, which refuses it
// first thing with a TypeError about the key: the binding library would
// refuse the whole call with the signature alone, which does not say that
// the key is what to fix. Neither message quotes the value.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>

namespace tavrel::python {

struct IndexKeyArgument {
  std::array<uint8_t, 32> bytes{};
  bool valid = false;

  // The key, or TypeError "index_key must be 32 integers from 0 to 255".
  const std::array<uint8_t, 32>& Checked() const {
    if (!valid) throw pybind11::type_error("index_key must be 32 integers from 0 to 255");
    return bytes;
  }
};

}  // namespace tavrel::python

namespace pybind11::detail {

template <>
struct type_caster<tavrel::python::IndexKeyArgument> {
  PYBIND11_TYPE_CASTER(tavrel::python::IndexKeyArgument, const_name("Annotated[list[int], FixedSize(32)]"));

  bool load(handle src, bool convert) {
    if (!src) return false;
    make_caster<std::array<uint8_t, 32>> key;
    try {
      value.valid = key.load(src, convert);
    } catch (const error_already_set&) {
      value.valid = false;  // a sequence whose length or items raise
    }
    if (value.valid) value.bytes = cast_op<std::array<uint8_t, 32>&&>(std::move(key));
    return true;
  }
};

}  // namespace pybind11::detail
