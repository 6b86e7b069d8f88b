/*
 * Adds the methods of EncryptedIndex to the class that DeclareEncryptedIndex already registered,
 * so BindEncryptedIndex must run after it on the same module. Native index calls run with the
 * interpreter lock released, either through the ReleaseLock call guard or through a scoped
 * release, and results become Python objects only once the lock is held again. Dict and list
 * results for index_config and get are built here; upsert, query and train_and_serialize are
 * handed to helpers declared in other headers. train, delete and delete_index go through
 * RunReportingRuntimeErrors, which re-reports store failures as plain RuntimeError.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/encrypted_index.h"
#include "core/training_config.h"
#include "python/bindings.h"
#include "python/collector_pause.h"
#include "python/metadata_objects.h"
#include "python/query_binding.h"
#include "python/training_binding.h"
#include "python/upsert_binding.h"

namespace py = pybind11;

namespace tavrel::python {

namespace {

// Native operations take the index's mutex; they are entered without the
// interpreter lock so that a thread waiting for the mutex never blocks the
// thread that holds it.
using ReleaseLock = py::call_guard<py::gil_scoped_release>;

// train, delete and delete_index report store failures as plain RuntimeError.
template <typename Operation>
void RunReportingRuntimeErrors(Operation&& operation) {
  // The release sits inside the try block, so it is destroyed before the handler runs; the
  // runtime_error is rebuilt under the lock and any derived type collapses into a plain
  // RuntimeError. Exceptions of other kinds pass through unchanged.
  try {
    py::gil_scoped_release release;
    operation();
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(e.what());
  }
}

std::unique_ptr<IndexConfig> ConnectedConfig(const EncryptedIndex& index) {
  // The copy is made without the lock. A null copy means the index is not connected, for example
  // after delete_index, and this is reported through FailNotConnected.
  py::gil_scoped_release release;
  std::unique_ptr<IndexConfig> config = index.CopyIndexConfig();
  if (!config) index.FailNotConnected();
  return config;
}

// Any index type other than IVFFLAT is reported as "unknown".
std::string IndexTypeKeyword(IndexType type) { return type == IndexType::IVFFLAT ? "ivfflat" : "unknown"; }

py::dict IndexConfigBinding(const EncryptedIndex& index) {
  const std::unique_ptr<IndexConfig> config = ConnectedConfig(index);
  py::dict result;
  result["dimension"] = config->dimension;
  const char* metric = MetricKeyword(config->metric);
  // A metric that has no keyword is refused with std::invalid_argument, which Python sees as
  // ValueError.
  if (metric == nullptr) throw std::invalid_argument("Invalid distance metric");
  result["metric"] = metric;
  result["index_type"] = IndexTypeKeyword(config->index_type);
  result["n_lists"] = config->NLists();
  // The product-quantization values are widened to uint64_t, so Python always receives plain ints.
  result["pq_dim"] = static_cast<uint64_t>(config->PqDim());
  result["pq_bits"] = static_cast<uint64_t>(config->PqBits());
  return result;
}

// A list of Python floats.
py::list FloatList(const std::vector<float>& values) {
  // The list is created with its size and each slot is filled by PyList_SET_ITEM, which takes over
  // the new float's reference. If an allocation fails partway, the error is raised and the partly
  // filled list is released; its unfilled null slots are tolerated by CPython's list deallocation.
  py::list list(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* number = PyFloat_FromDouble(values[i]);
    if (number == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), number);
  }
  return list;
}

py::list GetBinding(EncryptedIndex& index, const std::vector<std::string>& ids,
                    const std::vector<std::string>& include) {
  // Include names are mapped to field codes, and unknown names are skipped. For example,
  // ["metadata", "bogus"] gives one code, the Metadata code, and a name listed twice gives its
  // code twice.
  std::vector<int32_t> codes;
  for (const std::string& name : include) {
    if (name == "vector") codes.push_back(static_cast<int32_t>(ItemField::Vector));
    if (name == "metadata") codes.push_back(static_cast<int32_t>(ItemField::Metadata));
    if (name == "contents") codes.push_back(static_cast<int32_t>(ItemField::Contents));
  }
  std::vector<ItemRecord> records;
  {
    // The lock is released only around index.Get in this inner block, so every Python object below
    // is built with the lock held.
    py::gil_scoped_release release;
    records = index.Get(ids, codes);
  }
  MetadataReader metadata;
  // Dict keys made once per call.
  const py::str id_key("id");
  const py::str vector_key("vector");
  const py::str contents_key("contents");
  const py::str metadata_key("metadata");
  // The collector stays paused until the function returns, covering the building of every item
  // dict and the result list.
  const CollectorPause pause;
  // Slot r is filled with the released dict, so the list takes over its reference; every record
  // fills exactly one slot, and the result keeps the order of records.
  py::list result(records.size());
  for (size_t r = 0; r < records.size(); ++r) {
    const ItemRecord& record = records[r];
    py::dict item;
    item[id_key] = py::str(record.id);
    // The second walk over include sets the keys in the order the caller listed them. A repeated
    // name sets the same key again, and unknown names add nothing, so each dict always has "id"
    // plus at most three keys.
    for (const std::string& name : include) {
      if (name == "vector") {
        item[vector_key] = FloatList(record.vector);
      } else if (name == "contents") {
        // Contents are returned as raw bytes, never decoded, whichever type was given at upsert.
        item[contents_key] =
            py::bytes(reinterpret_cast<const char*>(record.contents.data()), record.contents.size());
      } else if (name == "metadata") {
        item[metadata_key] = metadata.Read(record.metadata);
      }
    }
    PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(r), item.release().ptr());
  }
  return result;
}

// Only these four fields are set; every other TrainingConfig field keeps its default.
TrainingConfig TrainingConfigOf(uint64_t batch_size, uint64_t max_iters, double tolerance, uint64_t max_memory) {
  TrainingConfig config;
  config.batch_size = batch_size;
  config.max_iters = max_iters;
  config.tolerance = tolerance;
  config.max_memory = max_memory;
  return config;
}

constexpr const char* kIsTrainedDoc = R"doc(
    Checks if the index has been trained.

    Returns:
        bool: True if the index has been trained, False otherwise.
)doc";

constexpr const char* kIndexNameDoc = R"doc(Get the name of the index.

Returns:
    str: The name of the index ("" once the index was deleted).
)doc";

constexpr const char* kEncryptedIndexTypeDoc = R"doc(
    Gets the index type.

    Returns:
        str: "ivfflat".

    Raises:
        RuntimeError: If the index was deleted (not connected to any index).
)doc";

constexpr const char* kEncryptedIndexConfigDoc = R"doc(
    Gets the configuration of the index.

    Returns:
        dict: The keys "dimension", "metric", "index_type", "n_lists",
            "pq_dim" and "pq_bits".

    Raises:
        RuntimeError: If the index was deleted (not connected to any index).
)doc";

constexpr const char* kDeleteIndexDoc = R"doc(
    Deletes the current index and all its associated data.

    Warning:
        This action is irreversible: every item, its contents and the
        index's configuration entries are removed, and this object can no
        longer be used for anything but being released.

    Raises:
        RuntimeError: If the index is not connected or a store fails.

    Example:
        >>> index.delete_index()
)doc";

constexpr const char* kGetDoc = R"doc(
    Retrieves and decrypts items associated with the specified IDs.

    Parameters:
        ids (list[str]): The ids of the items to read.
        include (list[str]): The fields to return, any of "vector",
            "contents" and "metadata". Defaults to all three.

    Returns:
        list[dict]: One dict per stored id, in the order of `ids`; ids
            without a stored item are left out. The "id" is always included.

    Raises:
        RuntimeError: If the index is not connected, or reading or
            decrypting fails.

    Example:
        >>> index.get(["doc-1"], include=["metadata"])
        [{'id': 'doc-1', 'metadata': {'lang': 'en'}}]
)doc";

constexpr const char* kTrainDoc = R"doc(
    Builds the index using the specified training configuration.

    Before training, queries use encrypted exhaustive search over every
    item; afterwards, encrypted approximate search over the nearest lists.

    Parameters:
        batch_size (int): Vectors per mini-batch iteration. Defaults to 2048.
        max_iters (int): Number of mini-batch iterations. Defaults to 100.
        tolerance (float): Convergence tolerance. Defaults to 1e-6.
        max_memory (int): Memory budget in MB, 0 for none. Defaults to 0.

    Raises:
        RuntimeError: If the index is not connected or already trained, or
            a store fails. Should storing the items in their lists fail,
            the index stays untrained with every item kept.
        ValueError: If the index holds fewer vectors than lists.

    Example:
        >>> index.train(batch_size=1024, max_iters=50)
)doc";

constexpr const char* kUpsertDoc = R"doc(
    Adds or updates vector embeddings in the index.

    An item whose id is already stored is overwritten. Two calling forms:
    a list of item dicts, with the keys "id" (required), "vector",
    "contents" (str or bytes) and "metadata" (a dict); or a list (or 1-D
    NumPy array) of ids with a 2-D float32 NumPy array of vectors, one row
    per id. When the index has an embedding model, an item without a
    "vector" gets the embedding of its str "contents".

    Parameters:
        arg1 (list[dict] | list[str] | numpy.ndarray): The items, or the ids.
        arg2 (numpy.ndarray, optional): The vectors when `arg1` holds ids.

    Raises:
        ValueError: For every failure: malformed items, an id that is
            not a str, bytes or bytearray or (bytes) not UTF-8 text,
            vectors of the wrong dimension, metadata that is not a dict or
            not JSON, a failed embedding, or a failure while storing.
            Every refusal of an item comes before anything is stored.

    Example:
        >>> index.upsert([{"id": "doc-1", "vector": [0.1, 0.2, 0.3],
        ...                "metadata": {"lang": "en"}}])
        >>> index.upsert(["doc-2", "doc-3"],
        ...              numpy.zeros((2, 3), dtype=numpy.float32))
)doc";

constexpr const char* kDeleteDoc = R"doc(
    Deletes the specified encrypted items stored in the index.

    All fields of the items (vector, contents and metadata) are removed.

    Warning:
        This action is irreversible.

    Parameters:
        ids (list[str]): The ids of the items to delete; ids that are not
            stored are ignored.

    Raises:
        RuntimeError: If the index is not connected or a store fails.

    Example:
        >>> index.delete(["doc-1", "doc-2"])
)doc";

constexpr const char* kQueryDoc = R"doc(
    Retrieves the nearest neighbors for given query vectors.

    Parameters:
        query_vector (numpy.ndarray | list[list[float]], optional): One
            query as a 1-D float32 array, or several as a 2-D float32 array
            or a list of lists.
        query_contents (str, optional): A text to embed with the index's
            model, used when `query_vector` is None.
        top_k (int): Hits per query. Defaults to 100.
        n_probes (int): Lists probed per query on a trained index.
            Defaults to 1.
        filters (dict): Keeps only the items whose metadata matches.
            Defaults to {} (no filter). A filter maps a field path
            ("price", or "address.city" for a nested field) to a value
            (equality) or to one operator: $eq, $ne, $gt, $gte, $lt, $lte,
            $in, $nin, $exists, $regex or $type, as in
            {"price": {"$lt": 10}}; $and, $or and $nor combine a list of
            filters and $not negates one, as in
            {"$or": [{"lang": "en"}, {"lang": "de"}]}. The top level holds
            exactly one member. See the README for the full language.
        include (list[str]): Fields of each hit: "distance" and
            "metadata". Defaults to both.
        greedy (bool): Widen probing on a trained index. Defaults to False.

    Returns:
        list: A list of hit dicts ("id", "distance", "metadata") for a
            single query, else one such list per query.

    Raises:
        ValueError: For malformed queries (an array that is not float32
            among them), filters or a failed search.
        TypeError: For an array that is neither 1-D nor 2-D.
        RuntimeError: For a list element that is not a sequence of numbers
            (so a flat list of numbers is refused), or a text that the
            model fails to embed.

    Note:
        An untrained index is searched exhaustively.

    Example:
        >>> index.query(numpy.zeros(3, dtype=numpy.float32), top_k=5)
)doc";

constexpr const char* kEncryptedIndexDoc = R"doc(
    An open encrypted vector index.

    Made by Client.create_index or Client.load_index, never directly.
    Vectors, contents and metadata are encrypted with the index key before
    they reach a store. Add items with upsert, read them with get, search
    with query (exhaustive until train is called, then over the nearest
    lists), remove them with delete, and the whole index with delete_index.
)doc";

constexpr const char* kTrainAndSerializeDoc =
    "\n    Internal function to train the index and serialize it to a bytes object.\n";

}  // namespace

// Registering the class with no methods is enough for pybind11 to name the type in the signatures
// of Client's methods defined after it.
void DeclareEncryptedIndex(py::module_& m) {
  // Objects of this class come only from Client methods: no constructor.
  py::class_<EncryptedIndex>(m, "EncryptedIndex", kEncryptedIndexDoc);
}

void BindEncryptedIndex(py::module_& m) {
  // The class is fetched back from the module attribute, so this works only after
  // DeclareEncryptedIndex has run on the same module.
  py::class_<EncryptedIndex> index = m.attr("EncryptedIndex");
  // With the ReleaseLock call guard, only the native call runs without the lock; pybind11 converts
  // the returned bool or string after the guard ends.
  index.def("is_trained", &EncryptedIndex::IsTrained, ReleaseLock(), kIsTrainedDoc)
      .def("index_name", &EncryptedIndex::IndexName, ReleaseLock(), kIndexNameDoc)
      .def(
          "index_type",
          [](const EncryptedIndex& index) { return IndexTypeKeyword(ConnectedConfig(index)->index_type); },
          kEncryptedIndexTypeDoc)
      .def("index_config", &IndexConfigBinding, kEncryptedIndexConfigDoc)
      .def(
          "delete_index",
          [](EncryptedIndex& index) { RunReportingRuntimeErrors([&] { index.DeleteIndex(); }); },
          kDeleteIndexDoc)
      .def("get", &GetBinding, py::arg("ids"),
           py::arg("include") = std::vector<std::string>{"vector", "contents", "metadata"}, kGetDoc)
      .def(
          "train",
          [](EncryptedIndex& index, uint64_t batch_size, uint64_t max_iters, double tolerance, uint64_t max_memory) {
            const TrainingConfig config = TrainingConfigOf(batch_size, max_iters, tolerance, max_memory);
            RunReportingRuntimeErrors([&] { index.TrainIndex(config); });
          },
          py::arg("batch_size") = 2048, py::arg("max_iters") = 100, py::arg("tolerance") = 1e-6,
          py::arg("max_memory") = 0, kTrainDoc)
      .def("upsert", &UpsertBinding, py::arg("arg1"), py::arg("arg2") = py::none(), kUpsertDoc)
      .def(
          "delete",
          [](EncryptedIndex& index, const std::vector<std::string>& ids) {
            // pybind11 converts ids to std::vector<std::string> under the lock before this lambda
            // runs, so the delete itself runs without touching Python objects.
            RunReportingRuntimeErrors([&] { index.Delete(ids); });
          },
          py::arg("ids"), kDeleteDoc)
      .def(
          "query", &QueryBinding, py::arg("query_vector") = py::none(), py::arg("query_contents") = py::none(), py::arg("top_k") = 100,
          py::arg("n_probes") = 1, py::arg("filters") = py::dict(),
          py::arg("include") = std::vector<std::string>{"distance", "metadata"}, py::arg("greedy") = false,
          kQueryDoc)
      .def(
          "train_and_serialize",
          [](EncryptedIndex& index, const py::array_t<float, py::array::forcecast>& vectors, uint64_t batch_size,
             uint64_t max_iters, double tolerance, uint64_t max_memory, bool delete_index) {
            // Unlike query, this binding takes any array-like input: forcecast converts it to
            // float32 before the call, and only None is refused. Its batch_size and max_iters
            // default to 0, not to train's 2048 and 100, and delete_index defaults to true.
            return TrainAndSerializeBinding(index, vectors,
                                            TrainingConfigOf(batch_size, max_iters, tolerance, max_memory),
                                            delete_index);
          },
          py::arg("vectors").none(false), py::arg("batch_size") = 0, py::arg("max_iters") = 0, py::arg("tolerance") = 1e-6,
          py::arg("max_memory") = 0, py::arg("delete_index") = true, kTrainAndSerializeDoc);
}

}  // namespace tavrel::python
