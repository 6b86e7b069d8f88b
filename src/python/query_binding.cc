/*
 * Turns EncryptedIndex.query's arguments into a query matrix and QueryParams, runs the search, and
 * builds the hit dicts. QueryRowsOf picks the source: with no vector the text is embedded by the
 * index's model, a float32 array keeps its rank, and a list is converted row by row. The search
 * runs with the interpreter lock released, and only its std::runtime_error is rewrapped as
 * ValueError. The results are then built with the lock held, with one MetadataReader and one set
 * of key strings shared by every hit, while a CollectorPause is held.
 */
#include "python/query_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include "python/collector_pause.h"
#include "python/convert.h"
#include "python/embedding_model.h"
#include "python/metadata_objects.h"
#include "python/python_errors.h"

namespace py = pybind11;

namespace tavrel::python {

namespace {

constexpr const char* kNoQuery = "Provide at least one: query_vector or query_contents.";
constexpr const char* kNoModel =
    "Index was not set up for automatic embedding generation. Provide `vector` explicitly or create a new index "
    "with an embedding model.";
constexpr const char* kContentsNotText = "'query_contents' must be of type `str` for auto-embedding.";
constexpr const char* kArrayRank = "query_vector must be a 1D or 2D NumPy array.";
constexpr const char* kVectorKind = "query_vector must be a 1D or 2D NumPy array or List[List[float]].";

struct QueryRows {
  Matrix<float> rows;
  bool single = false;  // asked as one query: the answer is one flat list
};

// The config is copied with the lock released. A null copy means no connection, and
// FailNotConnected's runtime_error is rewrapped as ValueError. An encode failure is reported with
// the Python error's type and message. The embedding becomes one row marked single, so the caller
// gets one flat list.
QueryRows EmbedQueryText(EncryptedIndex& index, const py::object& query_contents) {
  if (query_contents.is_none()) throw py::value_error(kNoQuery);
  std::unique_ptr<IndexConfig> config;
  {
    py::gil_scoped_release release;  // the index's lock may be held by a long operation
    config = index.CopyIndexConfig();
  }
  if (!config) {
    try {
      index.FailNotConnected();
    } catch (const std::runtime_error& e) {
      throw py::value_error(e.what());
    }
  }
  // An absent model name and an empty one both mean the index has no model.
  const std::string model_name = config->embedding_model.value_or("");
  if (model_name.empty()) throw py::value_error(kNoModel);
  const py::object model = LoadEmbeddingModel(model_name);
  if (!PyUnicode_Check(query_contents.ptr())) throw py::value_error(kContentsNotText);
  py::object embedding;
  try {
    embedding = model.attr("encode")(query_contents);
  } catch (const py::error_already_set& e) {
    throw std::runtime_error("Failed to encode query_contents: " + PythonErrorText(e));
  }
  return {MatrixFromRows({py::cast<std::vector<float>>(embedding)}), true};
}

// Element `i` of a list of query vectors. A number is the usual mistake:
// a flat list given for one vector.
std::vector<float> QueryRow(const py::handle& row, size_t i) {
  try {
    return py::cast<std::vector<float>>(row);
  } catch (const py::cast_error&) {
    throw std::runtime_error("query_vector must be a list of vectors, List[List[float]]; element " + std::to_string(i) +
                             " (" + Py_TYPE(row.ptr())->tp_name + ") is not a sequence of numbers");
  }
}

// With no query_vector, query_contents is embedded. A 1-D float32 array is one query whose answer
// is flat, and a 2-D array gives one list per row. Any other array is refused with its dtype, and
// so is anything that is not a list.
QueryRows QueryRowsOf(EncryptedIndex& index, const py::object& query_vector, const py::object& query_contents) {
  if (query_vector.is_none()) return EmbedQueryText(index, query_contents);
  if (py::isinstance<py::array_t<float>>(query_vector)) {  // any dtype equivalent to float32
    const auto rank = py::reinterpret_borrow<py::array>(query_vector).ndim();
    if (rank == 1) return {MatrixFromNumpyArray(query_vector, true), true};
    if (rank == 2) return {MatrixFromNumpyArray(query_vector, false), false};
    throw py::type_error(kArrayRank);
  }
  if (py::isinstance<py::array>(query_vector)) {
    // numpy's default is float64: the usual reason an array is refused.
    const std::string dtype = py::cast<std::string>(py::str(query_vector.attr("dtype")));
    throw py::value_error("query vectors must be float32; got " + dtype);
  }
  if (!PyList_Check(query_vector.ptr())) throw py::value_error(kVectorKind);
  // Rows are read from a snapshot rather than the live list, since converting an element may run
  // Python code.
  const py::tuple list = Snapshot(py::reinterpret_borrow<py::list>(query_vector));
  std::vector<std::vector<float>> rows;
  rows.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) rows.push_back(QueryRow(list[i], i));
  // Only exactly one non-empty row counts as a single query: [[0.1, 0.2]] gives one flat hit list,
  // while [[]] or two rows give a list per query.
  const bool single = rows.size() == 1 && !rows.front().empty();
  return {MatrixFromRows(rows), single};
}

std::string FilterText(const py::dict& filters) {
  // An empty dict sends no filter text. Otherwise the text comes from json.dumps, and its errors,
  // such as a value it cannot serialize, become ValueError.
  if (filters.empty()) return "";
  try {
    return py::cast<std::string>(py::module_::import("json").attr("dumps")(filters));
  } catch (const py::error_already_set& e) {
    throw py::value_error("Failed to serialize filters to JSON: " + PythonErrorText(e));
  }
}

// Metadata first, then Distance, each once; other names are ignored.
std::vector<int32_t> IncludeCodes(const std::vector<std::string>& names) {
  // The order of `names` does not matter: ["distance", "metadata", "distance"] gives [Metadata,
  // Distance].
  const bool metadata = std::find(names.begin(), names.end(), "metadata") != names.end();
  const bool distance = std::find(names.begin(), names.end(), "distance") != names.end();
  std::vector<int32_t> codes;
  if (metadata) codes.push_back(static_cast<int32_t>(IncludeField::Metadata));
  if (distance) codes.push_back(static_cast<int32_t>(IncludeField::Distance));
  return codes;
}

QueryResults Search(EncryptedIndex& index, const Matrix<float>& queries, const QueryParams& params) {
  try {
    // The release ends with the try block, so the interpreter lock is held again before the
    // handler builds the ValueError.
    py::gil_scoped_release release;
    return index.Query(queries, params);
  } catch (const std::runtime_error& e) {
    throw py::value_error(e.what());
  }
}

// Dict keys made once per call.
struct HitKeys {
  py::str id{"id"};
  py::str distance{"distance"};
  py::str metadata{"metadata"};
};

void SetItem(const py::dict& dict, const py::str& key, const py::object& value) {
  // A failure leaves the Python error pending, and error_already_set raises it.
  if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// The hits of query q, nearest first.
py::list HitsOf(const QueryResults& results, uint64_t q, const HitKeys& keys, MetadataReader& metadata) {
  // Results hold k slots per query, so hit j of query q sits at q * k + j. The reported count is
  // clamped to 0..k: counts[q] = -1 gives no hits, and 12 with k = 10 gives 10.
  const uint64_t k = results.top_k;
  const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(std::max(results.counts[q], 0)), k);
  // There may be fewer metadata rows than queries. A missing row, a missing entry or an empty text
  // gives an empty dict.
  const std::vector<std::string>* texts = q < results.metadata.size() ? &results.metadata[q] : nullptr;
  py::list hits(count);
  for (uint64_t j = 0; j < count; ++j) {
    py::dict hit;
    SetItem(hit, keys.id, Utf8Text(results.ids.data[q * k + j]));
    SetItem(hit, keys.distance, py::float_(static_cast<double>(results.distances.data[q * k + j])));
    const bool has_text = texts != nullptr && j < texts->size() && !(*texts)[j].empty();
    SetItem(hit, keys.metadata, has_text ? metadata.Read((*texts)[j]) : py::dict());
    // PyList_SET_ITEM takes over the reference that release() gives up, filling the slots that
    // py::list(count) created empty.
    PyList_SET_ITEM(hits.ptr(), static_cast<Py_ssize_t>(j), hit.release().ptr());
  }
  return hits;
}

}  // namespace

py::list QueryBinding(EncryptedIndex& index, const py::object& query_vector, const py::object& query_contents,
                      uint64_t top_k, uint64_t n_probes, const py::dict& filters,
                      const std::vector<std::string>& include, bool greedy) {
  const QueryRows queries = QueryRowsOf(index, query_vector, query_contents);
  QueryParams params;
  params.top_k = top_k;
  params.n_probes = n_probes;
  params.filters = FilterText(filters);
  params.include = IncludeCodes(include);
  params.greedy = greedy;
  const QueryResults results = Search(index, queries.rows, params);

  MetadataReader metadata;
  const HitKeys keys;
  const CollectorPause pause;
  // The flat form is used only when the search also answered exactly one query.
  if (queries.single && results.n_queries == 1) return HitsOf(results, 0, keys, metadata);
  py::list per_query(results.n_queries);
  for (uint64_t q = 0; q < results.n_queries; ++q) {
    PyList_SET_ITEM(per_query.ptr(), static_cast<Py_ssize_t>(q), HitsOf(results, q, keys, metadata).release().ptr());
  }
  return per_query;
}

}  // namespace tavrel::python
