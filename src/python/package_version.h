// The module's __version__, read from the installed package's metadata.
#pragma once

#include <pybind11/pybind11.h>

namespace tavrel::python {

// Adds a module-level __getattr__ that answers __version__ with the version
// recorded in the installed package's metadata. The metadata is read at the
// first use, not at import; a module that was not installed as a package has
// no version and the attribute lookup fails with AttributeError.
void BindPackageVersion(pybind11::module_& m);

}  // namespace tavrel::python
