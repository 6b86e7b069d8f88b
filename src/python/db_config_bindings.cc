#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "core/db_config.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace tavrel::python {

namespace {

Location LocationFromKeyword(const std::string& location) {
  if (location == "redis") return Location::REDIS;
  if (location == "memory") return Location::MEMORY;
  if (location == "postgres") return Location::POSTGRES;
  throw std::invalid_argument("Unknown DB location: " + location);
}

}  // namespace

void BindDBConfig(py::module_& m) {
  py::class_<DBConfig>(m, "DBConfig")
      .def(py::init([](const std::string& location, std::optional<std::string> table_name,
                       std::optional<std::string> connection_string) {
             return DBConfig{LocationFromKeyword(location), std::move(table_name),
                             std::move(connection_string)};
           }),
           py::arg("location"), py::arg("table_name") = py::none(),
           py::arg("connection_string") = py::none());
}

}  // namespace tavrel::python
