// The private submodule `_testing`: entry points for the module's own tests,
// not part of the Python surface (no stub declares them).
#include <chrono>

#include "python/bindings.h"
#include "stores/store_bounds.h"

namespace tavrel::python {

namespace py = pybind11;

void BindTesting(py::module_& m) {
  py::module_ testing = m.def_submodule("_testing", "Entry points for the module's own tests.");
  testing.def(
      "shorten_store_bounds",
      [](long long connect_ms, long long call_ms) {
        tavrel_encrypted_index::internal::backing_store::ShortenStoreBoundsForTests(
            std::chrono::milliseconds(connect_ms), std::chrono::milliseconds(call_ms));
      },
      py::arg("connect_ms"), py::arg("call_ms"),
      "Connections opened from now on wait at most connect_ms to connect and call_ms per call (never longer "
      "than the defaults); 0 keeps a default.");
}

}  // namespace tavrel::python
