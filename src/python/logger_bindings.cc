/*
 * Gives Python access to the single process-wide Logger. A Python object wraps the pointer that
 * Logger::Instance returns. configure turns a level keyword into a LogLevel before it touches the
 * logger, so a bad level leaves the current configuration as it was. The other bound methods pass
 * straight through to the matching Logger methods.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/logger.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace tavrel::python {

namespace {

// Matches exact lowercase names only, so "INFO" or "debug" raise ValueError. The level is a
// minimum: "warning" lets warning, error and critical lines through.
LogLevel LevelFromKeyword(const std::string& level) {
  if (level == "info") return LogLevel::INFO;
  if (level == "warning") return LogLevel::WARNING;
  if (level == "error") return LogLevel::ERROR;
  if (level == "critical") return LogLevel::CRITICAL;
  // The value given is not repeated: a misplaced argument may be a secret.
  throw std::invalid_argument("Invalid log level: expected \"info\", \"warning\", \"error\" or \"critical\".");
}

constexpr const char* kConfigureDoc = R"doc(
    Configure the logger instance.

    Args:
        level (str): Minimum level of the lines written: "info", "warning",
            "error" or "critical".
        to_file (bool): Append lines to a file instead of writing them to the
            console. Defaults to False.
        file_path (Optional[str]): The log file; "tavrel_client.log" in the
            working directory when None.

    Raises:
        ValueError: If the level is not one of the four names above.
)doc";

constexpr const char* kLoggerDoc = R"doc(
    The process-wide logger of the module.

    Logger.instance() returns it; configure() sets its minimum level and
    whether lines go to the console (standard error) or to a file, and
    info(), warning(), error() and critical() write a line of your own
    through it. Index methods log through it too. Passing it as the
    `logger` argument of Client.create_index or Client.load_index keeps
    its configuration; without it those calls reset it to errors on the
    console.
)doc";

}  // namespace

void BindLogger(py::module_& m) {
  // Python only ever sees the process-wide logger, which it must never free.
  py::class_<Logger, std::unique_ptr<Logger, py::nodelete>>(m, "Logger", kLoggerDoc)
      .def_static("instance", &Logger::Instance, py::return_value_policy::reference)
      .def(
          "configure",
          [](Logger& logger, const std::string& level, bool to_file, std::optional<std::string> file_path) {
            // Parsing comes first so that an invalid level throws before Configure runs.
            const LogLevel parsed = LevelFromKeyword(level);
            // A None file_path becomes "tavrel_client.log" in the working directory. The path is
            // passed even when to_file is false.
            logger.Configure(parsed, to_file, file_path.value_or("tavrel_client.log"));
          },
          py::arg("level"), py::arg("to_file") = false, py::arg("file_path") = py::none(),
          kConfigureDoc)
      .def("info", &Logger::Info)
      .def("debug", &Logger::Debug)
      .def("warning", &Logger::Warning)
      .def("error", &Logger::Error)
      .def("critical", &Logger::Critical);
}

}  // namespace tavrel::python
