// Entry of the extension module. The binding library's entry refuses an
// interpreter other than the one the module was built for before anything runs.
// Import registers the classes only: no object, connection, thread or model,
// and NumPy, json and sentence_transformers are imported at first use.
#include <pybind11/pybind11.h>

#include "python/argument_errors.h"
#include "python/bindings.h"
#include "python/package_version.h"

PYBIND11_MODULE(tavreldb_lite, m) {
  m.doc() = "Pybind11 bindings for TavrelDB";
  tavrel::python::BindDBConfig(m);
  tavrel::python::BindLogger(m);
  tavrel::python::BindIndexConfig(m);
  tavrel::python::BindClient(m);
  tavrel::python::BindEncryptedIndex(m);
  tavrel::python::BindPackageVersion(m);
  tavrel::python::BindTesting(m);
  // Last: it covers every callable registered above.
  tavrel::python::HideArgumentValues(m);
}
