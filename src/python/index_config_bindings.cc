/*
 * Exposes the index configuration classes to Python, each held by a std::shared_ptr so that Python
 * and C++ can share one configuration object. The base class exposes read-only dimension, metric
 * and index type properties, along with accessor methods and clone. IndexIVFFlat derives from it
 * and adds the only constructor bound here. Metric keywords are turned into DistanceMetric values
 * before construction, and back into keywords when read. An unknown keyword raises
 * std::invalid_argument, which the binding library raises as ValueError.
 */
#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/index_config.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace tavrel::python {

namespace {

// Looks the keyword up through MetricFromKeyword. An empty optional means the keyword is unknown,
// so the error is thrown here, before any configuration is built.
DistanceMetric ParseMetric(const std::string& metric) {
  const std::optional<DistanceMetric> parsed = MetricFromKeyword(metric);
  // The value given is not repeated: a misplaced argument may be a secret.
  if (!parsed) {
    throw std::invalid_argument(
        "Invalid distance metric: expected \"cosine\", \"euclidean\" or \"squared_euclidean\".");
  }
  return *parsed;
}

constexpr const char* kIndexConfigDoc =
    "Abstract base class for index configurations. This class provides the core properties of an "
    "index configuration, including dimension, distance metric and index type";

constexpr const char* kDimensionDoc = R"doc(Get the vector dimensionality.

Returns:
    int: The dimensionality of the stored vectors.
)doc";

constexpr const char* kMetricDoc = R"doc(Get the distance metric used in the index.

Returns:
    str: "cosine", "euclidean" or "squared_euclidean".
)doc";

constexpr const char* kIndexTypeDoc = R"doc(Get the index type as a lowercase string.

Returns:
    str: The index type, "ivfflat".
)doc";

constexpr const char* kNListsDoc = R"doc(Get the number of lists (coarse clusters) in the index.

Returns:
    int: The number of lists.
)doc";

constexpr const char* kPqDimDoc = R"doc(Get the Product Quantization (PQ) dimension, if applicable.

Returns:
    int: The PQ dimension, or 0 if not applicable.
)doc";

constexpr const char* kPqBitsDoc = R"doc(Get the number of bits per PQ code, if applicable.

Returns:
    int: The number of bits per PQ code, or 0 if not applicable.
)doc";

constexpr const char* kCloneDoc = R"doc(Clone this IndexConfig object.

Returns:
    IndexConfig: The cloned configuration.
)doc";

constexpr const char* kIVFFlatDoc =
    "Configuration for an IVFFlat index, which uses flat quantization for coarse clustering.";

constexpr const char* kIVFFlatInitDoc = R"doc(Initialize the IVFFlat index configuration.

Parameters:
    dimension (int): The dimensionality of the vectors.
    n_lists (int): The number of lists (coarse clusters).
    metric (str): The distance metric: "cosine", "euclidean" or
        "squared_euclidean". Defaults to "euclidean".
)doc";

constexpr const char* kIVFFlatNListsDoc = R"doc(Get the number of lists in the IVFFlat index.

Returns:
    int: The number of coarse clusters.
)doc";

}  // namespace

void BindIndexConfig(py::module_& m) {
  // The shared_ptr holder must match the holder of the derived class bound below. It is also what
  // allows clone to hand Python a std::shared_ptr.
  py::class_<IndexConfig, std::shared_ptr<IndexConfig>>(m, "IndexConfig", kIndexConfigDoc)
      .def_property_readonly("dimension", &IndexConfig::Dimension, kDimensionDoc)
      .def_property_readonly(
          "metric",
          [](const IndexConfig& config) {
            // MetricKeyword can return null for a metric that has no keyword. Building a
            // std::string from that pointer is not allowed, so the property raises ValueError
            // instead.
            const char* keyword = MetricKeyword(config.metric);
            if (keyword == nullptr) throw std::invalid_argument("Invalid distance metric");
            return std::string(keyword);
          },
          kMetricDoc)
      .def_property_readonly(
          "index_type",
          [](const IndexConfig& config) {
            // Every index type other than IVFFLAT reads as "unknown" instead of raising, which
            // differs from the metric property.
            return std::string(config.index_type == IndexType::IVFFLAT ? "ivfflat" : "unknown");
          },
          kIndexTypeDoc)
      .def("n_lists", &IndexConfig::NLists, kNListsDoc)
      .def("pq_dim", [](const IndexConfig& config) -> uint64_t { return config.PqDim(); }, kPqDimDoc)
      .def("pq_bits", [](const IndexConfig& config) -> uint64_t { return config.PqBits(); }, kPqBitsDoc)
      .def(
          "clone",
          // Python shares ownership of the copy; it is seen as its concrete class.
          [](const IndexConfig& config) { return std::shared_ptr<IndexConfig>(config.Clone()); },
          kCloneDoc);

  // Naming IndexConfig as the base lets Python treat an IndexIVFFlat as an IndexConfig, for
  // isinstance checks and for the inherited properties. The holder has to be a std::shared_ptr
  // like the base's.
  py::class_<IndexIVFFlat, IndexConfig, std::shared_ptr<IndexIVFFlat>>(m, "IndexIVFFlat", kIVFFlatDoc)
      .def(py::init([](uint64_t dimension, uint64_t n_lists, const std::string& metric) {
             // ParseMetric runs before make_shared, so a bad keyword fails without building
             // anything. When metric is omitted, the default "euclidean" goes through the same
             // lookup.
             return std::make_shared<IndexIVFFlat>(dimension, n_lists, ParseMetric(metric));
           }),
           py::arg("dimension"), py::arg("n_lists"), py::arg("metric") = "euclidean", kIVFFlatInitDoc)
      .def("n_lists", &IndexIVFFlat::NLists, kIVFFlatNListsDoc);
}

}  // namespace tavrel::python
