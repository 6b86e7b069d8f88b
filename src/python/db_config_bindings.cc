/*
 * Binds DBConfig to Python with a single constructor. The constructor maps a location keyword to
 * the Location enum and stores the optional table name and connection string as given, without
 * checking them here. An unknown keyword is refused with std::invalid_argument, which Python sees
 * as ValueError.
 */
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

// Matching is exact and case-sensitive, so "Redis" or "redis " is refused along with any other
// text.
Location LocationFromKeyword(const std::string& location) {
  if (location == "redis") return Location::REDIS;
  if (location == "memory") return Location::MEMORY;
  if (location == "postgres") return Location::POSTGRES;
  // The value given is not repeated: a connection string put here by
  // mistake would carry its password into the message.
  throw std::invalid_argument("Unknown DB location: expected \"redis\", \"memory\" or \"postgres\".");
}

constexpr const char* kDBConfigDoc = R"doc(
    Where a Client keeps one kind of its data: a backing-store location.

    A Client takes three of them: the index, config and items locations.

    Parameters:
        location (str): "memory" (this process only), "redis" or "postgres".
        table_name (Optional[str]): PostgreSQL: the table. Redis: the hash
            that holds the config entries. Both stores need one.
        connection_string (Optional[str]): PostgreSQL: a libpq connection
            string. Redis: "host:H,port:P,db:N" with the optional keys ssl
            (true, 1, false or 0), ca_cert, ca_path, cert and key.

    A missing table name or connection string is reported where the
    location is first used, without its values.
)doc";

}  // namespace

void BindDBConfig(py::module_& m) {
  // kDBConfigDoc becomes the class docstring, so help(DBConfig) shows the location and
  // connection-string formats.
  py::class_<DBConfig>(m, "DBConfig", kDBConfigDoc)
      .def(py::init([](const std::string& location, std::optional<std::string> table_name,
                       std::optional<std::string> connection_string) {
             // A None table name or connection string is stored as an empty optional. Per the
             // class docstring, a missing one is reported only where the location is first used.
             return DBConfig{LocationFromKeyword(location), std::move(table_name),
                             std::move(connection_string)};
           }),
           py::arg("location"), py::arg("table_name") = py::none(),
           py::arg("connection_string") = py::none());
}

}  // namespace tavrel::python
