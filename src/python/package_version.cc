/*
 * Answers the module's __version__ on demand: Python calls a module-level __getattr__ only for
 * names the module lacks, and this one reads the installed distribution's version through
 * importlib.metadata on each access.
 */
#include "python/package_version.h"

#include <string>

namespace py = pybind11;

namespace tavrel::python {
namespace {

constexpr const char* kDistribution = "tavreldb_lite";

py::object ModuleAttribute(const std::string& name) {
  if (name != "__version__") {
    throw py::attribute_error("module 'tavreldb_lite' has no attribute '" + name + "'");
  }
  py::module_ metadata = py::module_::import("importlib.metadata");
  try {
    return metadata.attr("version")(kDistribution);
  } catch (py::error_already_set& error) {
    // Only a missing distribution becomes AttributeError; any other error from the lookup
    // propagates as it is.
    if (!error.matches(metadata.attr("PackageNotFoundError"))) throw;
    throw py::attribute_error(
        "tavreldb_lite has no __version__: it was not installed as a package (pip install .)");
  }
}

}  // namespace

void BindPackageVersion(py::module_& m) { m.def("__getattr__", &ModuleAttribute, py::arg("name")); }

}  // namespace tavrel::python
