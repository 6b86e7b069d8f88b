#include <pybind11/pybind11.h>

#include <memory>

#include "core/client.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace tavrel::python {

namespace {

constexpr const char* kInitDoc = R"doc(
    Initialize a new instance of Client.

    Parameters:
        index_location (DBConfig): Where each index keeps its list entries
            and encrypted item records.
        config_location (DBConfig): Where each index keeps its encrypted
            configuration entries.
        items_location (DBConfig): Where each index keeps its encrypted
            item contents.
        cpu_threads (int): Number of CPU threads for parallel work; 0 means
            the runtime's default thread count. Defaults to 0.
        gpu_accelerate (bool): Run vector search on a GPU. Defaults to False.

    Raises:
        TypeError: If an argument has the wrong type.
)doc";

constexpr const char* kGetCpuThreadsDoc = R"doc(
    Returns the number of CPU threads configured for this client.

    Returns:
        int: The configured number of CPU threads (0 means the runtime's default).

    Example:
        >>> client.get_cpu_threads()
        0
)doc";

constexpr const char* kIsGpuEnabledDoc = R"doc(
    Checks if GPU acceleration is enabled for this client.

    Returns:
        bool: True if GPU acceleration is enabled, False otherwise.

    Example:
        >>> client.is_gpu_enabled()
        False
)doc";

}  // namespace

void BindClient(py::module_& m) {
  py::class_<Client>(m, "Client")
      .def(py::init<DBConfig, DBConfig, DBConfig, int32_t, bool>(), py::arg("index_location"),
           py::arg("config_location"), py::arg("items_location"), py::arg("cpu_threads") = 0,
           py::arg("gpu_accelerate") = false, kInitDoc)
      .def("get_cpu_threads", &Client::GetCpuThreads, kGetCpuThreadsDoc)
      .def("is_gpu_enabled", &Client::IsGpuEnabled, kIsGpuEnabledDoc);
}

}  // namespace tavrel::python
