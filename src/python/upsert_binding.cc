#include "python/upsert_binding.h"

#include <pybind11/stl.h>

#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/fresh_pages.h"
#include "base/parallel_errors.h"
#include "base/team_size.h"
#include "base/utf8.h"
#include "python/convert.h"
#include "python/embedding_model.h"
#include "python/item_vectors.h"
#include "python/metadata_text.h"
#include "python/python_errors.h"
#include "search/work_costs.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tavrel::python {

namespace {

constexpr const char* kExpectListOfDicts =
    "Invalid arguments. Expected a list of dicts when passing a single argument.";
constexpr const char* kNoModel =
    "Index was not set up for automatic embedding generation. Provide `vector` explicitly or create a new index "
    "with an embedding model.";

std::vector<uint8_t> BytesOf(const char* data, size_t size) {
  const auto* begin = reinterpret_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(begin, begin + size);
}

std::string ItemAt(size_t item) { return "Item at index " + std::to_string(item); }

// The name of a value's type, never the value.
std::string TypeName(const py::handle& value) { return Py_TYPE(value.ptr())->tp_name; }

[[noreturn]] void RefuseNotUtf8(size_t item) {
  throw std::invalid_argument(ItemAt(item) +
                              " has an id that is not valid UTF-8: ids are returned as str, so bytes ids must hold "
                              "UTF-8 text (a raw digest can be given as hex).");
}

// The id of item `item` as the index keeps it: a str as UTF-8, bytes and
// bytearray byte for byte. Refused before anything is stored: an id of
// another type, and one that could not come back as a str.
std::string IdOf(const py::handle& value, size_t item) {
  PyObject* id = value.ptr();
  if (PyUnicode_Check(id)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(id, &size);
    if (data == nullptr) {
      PyErr_Clear();  // a lone surrogate: no UTF-8 form
      RefuseNotUtf8(item);
    }
    return std::string(data, static_cast<size_t>(size));
  }
  std::string bytes;
  if (PyBytes_Check(id)) {
    bytes.assign(PyBytes_AS_STRING(id), static_cast<size_t>(PyBytes_GET_SIZE(id)));
  } else if (PyByteArray_Check(id)) {
    bytes.assign(PyByteArray_AS_STRING(id), static_cast<size_t>(PyByteArray_GET_SIZE(id)));
  } else {
    throw std::invalid_argument(ItemAt(item) + " has an id of type " + TypeName(value) +
                                "; ids must be str, bytes or bytearray.");
  }
  if (!IsUtf8(bytes)) RefuseNotUtf8(item);
  return bytes;
}

// Item `item`'s metadata as a dict: a dict as it stands, anything else
// through dict(), which takes key-value pairs. Text is refused with what to
// do instead: it is most often JSON that was not parsed.
py::dict MetadataDict(const py::object& metadata, size_t item) {
  if (PyDict_Check(metadata.ptr())) return py::reinterpret_borrow<py::dict>(metadata);
  const std::string refusal =
      ItemAt(item) + " has metadata of type " + TypeName(metadata) + "; metadata must be a dict";
  if (PyUnicode_Check(metadata.ptr()) || PyBytes_Check(metadata.ptr()) || PyByteArray_Check(metadata.ptr())) {
    throw std::invalid_argument(refusal + " (a JSON text becomes one with json.loads).");
  }
  try {
    return py::dict(metadata);
  } catch (const py::error_already_set& e) {
    throw std::invalid_argument(refusal + " (" + PythonErrorText(e) + ").");
  }
}

// Keys of an item dict, created once per call rather than once per lookup.
struct ItemKeys {
  py::str id{"id"};
  py::str vector{"vector"};
  py::str contents{"contents"};
  py::str metadata{"metadata"};
};

// The value under `key`, or a null object when the dict has no such key.
// A reference of its own: a later lookup may run a key's __eq__, which may
// take the value out of the dict.
py::object Lookup(const py::dict& item, const py::str& key) {
  PyObject* value = PyDict_GetItemWithError(item.ptr(), key.ptr());
  if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(value);
}

// Everything the list-of-dicts form hands to the index, item by item.
struct ItemLists {
  std::vector<py::dict> items;  // dict(item) of each list element
  std::vector<std::string> ids;
  ItemVectors vectors{0};
  std::vector<std::vector<uint8_t>> contents;
  std::vector<std::string> metadata;
  bool has_contents = false;
  bool has_metadata = false;
  py::list texts;                  // contents to embed, in item order
  std::vector<size_t> text_items;  // the item each text belongs to
};

std::vector<uint8_t> Utf8Of(const py::handle& text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return BytesOf(data, static_cast<size_t>(size));
}

// First pass: ids, contents, metadata and the texts that need embedding.
void ReadItemFields(const py::tuple& list, const ItemKeys& keys, ItemLists& lists) {
  // Strict JSON: the filter and summary readers refuse NaN and Infinity.
  MetadataWriter metadata_text;
  for (size_t i = 0; i < list.size(); ++i) {
    lists.items.emplace_back(py::reinterpret_borrow<py::object>(list[i]));
    const py::dict& item = lists.items.back();
    const py::object id = Lookup(item, keys.id);
    if (!id) throw std::invalid_argument("Each dictionary must contain an 'id' key.");
    lists.ids.push_back(IdOf(id, i));

    if (const py::object contents = Lookup(item, keys.contents)) {
      const bool is_text = PyUnicode_Check(contents.ptr());
      if (!Lookup(item, keys.vector)) {
        if (!is_text) throw std::invalid_argument("'contents' must be of `str` type for auto-embedding.");
        lists.texts.append(contents);
        lists.text_items.push_back(i);
      }
      if (PyBytes_Check(contents.ptr())) {
        lists.contents[i] = BytesOf(PyBytes_AS_STRING(contents.ptr()), PyBytes_GET_SIZE(contents.ptr()));
      } else if (is_text) {
        lists.contents[i] = Utf8Of(contents);
      } else {
        throw std::invalid_argument("'contents' must be of type `bytes` or `str`.");
      }
      lists.has_contents = true;
    }

    const py::object metadata = Lookup(item, keys.metadata);
    if (metadata && !metadata.is_none()) {
      lists.metadata[i] = metadata_text.Write(MetadataDict(metadata, i));
      lists.has_metadata = true;
    }
  }
}

// Second pass: the vectors the items bring.
void ReadItemVectors(const ItemKeys& keys, ItemLists& lists) {
  for (size_t i = 0; i < lists.items.size(); ++i) {
    const py::dict& item = lists.items[i];
    if (const py::object vector = Lookup(item, keys.vector)) {
      try {
        lists.vectors.Read(i, vector);
      } catch (const py::cast_error&) {
        throw std::invalid_argument(ItemAt(i) + " has a 'vector' (" + TypeName(vector) +
                                    ") that is not a sequence of numbers.");
      }
    } else if (!Lookup(item, keys.contents)) {
      throw std::invalid_argument("Item at index " + std::to_string(i) +
                                  " is missing both 'vector' and 'contents' fields.");
    }
  }
}

// Embeds the collected texts with the index's model into their items' vectors.
void EmbedTexts(const std::string& model_name, ItemLists& lists) {
  if (model_name.empty()) throw std::invalid_argument(kNoModel);
  const py::object model = LoadEmbeddingModel(model_name);
  try {
    if (lists.texts.size() == 1) {
      const py::object embedding = model.attr("encode")(lists.texts[0], "convert_to_numpy"_a = true);
      lists.vectors.Read(lists.text_items[0], embedding);
      return;
    }
    const py::object result = model.attr("encode")(lists.texts, "convert_to_numpy"_a = true);
    // Values of another type are converted, never reinterpreted as float32.
    const py::module_ numpy = py::module_::import("numpy");
    py::object embeddings = numpy.attr("asarray")(result, "dtype"_a = numpy.attr("float32"));
    if (!embeddings.attr("flags").attr("c_contiguous").cast<bool>()) embeddings = embeddings.attr("copy")();
    const auto ndim = embeddings.attr("ndim").cast<int64_t>();
    if (ndim != 2) {
      throw std::invalid_argument("Expected 2D array from batch encoding, got " + std::to_string(ndim) + "D");
    }
    const Matrix<float> rows = MatrixFromNumpyArray(embeddings, false);
    if (rows.rows != lists.text_items.size()) {
      throw std::invalid_argument("Mismatch between number of embeddings returned and texts provided.");
    }
    for (size_t j = 0; j < lists.text_items.size(); ++j) {
      lists.vectors.Set(lists.text_items[j], rows.Row(j), rows.cols);
    }
  } catch (const py::error_already_set& e) {
    throw std::runtime_error("Failed to process batch embeddings: " + PythonErrorText(e));
  }
}

void StoreItems(EncryptedIndex& index, const VectorRows& vectors, std::vector<std::string>&& ids,
                std::vector<std::vector<uint8_t>>&& contents, std::vector<std::string>&& metadata) {
  py::gil_scoped_release release;
  index.Upsert(vectors, std::move(ids), std::move(contents), std::move(metadata));
}

void UpsertItems(EncryptedIndex& index, const py::object& arg) {
  if (!PyList_Check(arg.ptr())) throw std::invalid_argument(kExpectListOfDicts);
  const py::tuple list = Snapshot(py::reinterpret_borrow<py::list>(arg));
  if (list.empty() || !PyDict_Check(list[0].ptr())) throw std::invalid_argument(kExpectListOfDicts);

  std::unique_ptr<IndexConfig> config;
  {
    py::gil_scoped_release release;  // the index's lock may be held by a long operation
    config = index.CopyIndexConfig();
  }
  if (!config) index.FailNotConnectedUpsert();
  const std::string model_name = config->embedding_model.value_or("");

  const size_t n = list.size();
  const ItemKeys keys;
  ItemLists lists;
  lists.items.reserve(n);
  lists.ids.reserve(n);
  lists.vectors = ItemVectors(n);
  lists.contents.resize(n);
  lists.metadata.resize(n);
  ReadItemFields(list, keys, lists);
  ReadItemVectors(keys, lists);
  if (!lists.text_items.empty()) EmbedTexts(model_name, lists);
  if (!lists.has_contents) lists.contents.clear();
  if (!lists.has_metadata) lists.metadata.clear();

  const Matrix<float> vectors = lists.vectors.TakeRows();
  StoreItems(index, vectors, std::move(lists.ids), std::move(lists.contents),
             std::move(lists.metadata));
}

// The ids of a list. A compact ASCII str (the usual id) is its own UTF-8
// form, read straight from the object, by a team for a long list: this
// thread keeps the GIL throughout and no Python code runs while the team
// reads, so neither the list nor its objects can change (bench/run.sh
// train, the trained upsert). Every other id then goes through the
// interpreter on this thread, in order, from a snapshot of the list, since
// converting one may run Python code that changes the list.
std::vector<std::string> IdsOfList(const py::list& list) {
  const size_t n = list.size();
  std::vector<std::string> result;
  ResizeFresh(result, n);
  std::vector<uint8_t> read(n, 0);
  size_t unread = 0;
  const int team = TeamForWork(kIdReadNs * static_cast<double>(n));
  ParallelErrors errors;  // only a long id's allocation can fail
#pragma omp parallel for num_threads(team) if (team > 1) schedule(static) reduction(+ : unread)
  for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) {
    PyObject* id = PyList_GET_ITEM(list.ptr(), i);
    if (errors.Failed() || !PyUnicode_Check(id) || !PyUnicode_IS_COMPACT_ASCII(id)) {
      ++unread;
      continue;
    }
    errors.Run([&] {
      result[static_cast<size_t>(i)].assign(static_cast<const char*>(PyUnicode_DATA(id)),
                                            static_cast<size_t>(PyUnicode_GET_LENGTH(id)));
      read[static_cast<size_t>(i)] = 1;
    });
  }
  errors.RethrowIfAny();
  if (unread == 0) return result;
  const py::tuple snapshot = Snapshot(list);
  for (size_t i = 0; i < n; ++i) {
    if (read[i] != 0) continue;
    result[i] = IdOf(snapshot[i], i);
  }
  return result;
}

std::vector<std::string> IdsOf(const py::object& ids, const py::object& ndarray) {
  std::vector<std::string> result;
  if (PyList_Check(ids.ptr())) return IdsOfList(py::reinterpret_borrow<py::list>(ids));
  if (!py::isinstance(ids, ndarray)) {
    throw std::invalid_argument(
        "Invalid argument types. Expected a list of dicts for single arg mode, (list[str], float32 np.ndarray) "
        "or (int32/int64 np.ndarray, float32 np.ndarray) for two-arg mode.");
  }
  if (ids.attr("ndim").cast<int64_t>() != 1) throw std::invalid_argument("ids array must be 1D.");
  // Each element's str() text: an integer array gives decimal ids.
  const py::list values = ids.attr("tolist")();
  result.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) result.push_back(IdOf(py::str(values[i]), i));
  return result;
}

void UpsertArray(EncryptedIndex& index, const py::object& ids, const py::object& vectors) {
  const py::module_ numpy = py::module_::import("numpy");
  const py::object ndarray = numpy.attr("ndarray");
  if (!py::isinstance(vectors, ndarray)) {
    throw std::invalid_argument("Second argument must be a numpy array for vectors.");
  }
  if (py::cast<std::string>(py::str(vectors.attr("dtype"))) != "float32") {
    throw std::invalid_argument("vectors must be float32.");
  }
  std::vector<std::string> id_list = IdsOf(ids, ndarray);
  // Read in place: the call holds no copy of the caller's vectors.
  const ArrayRows rows(vectors);
  StoreItems(index, rows.rows(), std::move(id_list), {}, {});
}

}  // namespace

void UpsertBinding(EncryptedIndex& index, const py::object& arg1, const py::object& arg2) {
  try {
    if (arg2.is_none()) {
      UpsertItems(index, arg1);
    } else {
      UpsertArray(index, arg1, arg2);
    }
  } catch (const std::bad_alloc&) {
    throw;  // MemoryError, as for every other call
  } catch (const py::error_already_set& e) {
    throw py::value_error(PythonErrorText(e));
  } catch (const std::exception& e) {
    throw py::value_error(e.what());
  }
}

}  // namespace tavrel::python
