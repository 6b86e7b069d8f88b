/*
 * Binds the native Client to Python as the class Client: a constructor over three DBConfig
 * locations, index listing, and creating, loading and deserializing encrypted indexes. Each
 * binding that yields an index first validates the key argument through Checked() and turns the
 * optional logger object into a native pointer, then calls the Client and converts native
 * exceptions into the Python exception kinds its docstring names. BindClient has to declare
 * EncryptedIndex right after creating Client and before defining the methods that return it.
 * Listing and loading drop the interpreter lock while they wait on the stores.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/client.h"
#include "python/bindings.h"
#include "python/embedding_model.h"
#include "python/index_key.h"

namespace py = pybind11;

namespace tavrel::python {

namespace {

using Key = IndexKeyArgument;

// None becomes a null pointer; any other object must cast to the bound Logger class, or the
// pybind11 cast throws before the native call is made.
Logger* LoggerOf(const py::object& logger) {
  return logger.is_none() ? nullptr : logger.cast<Logger*>();
}

// The dimension that the named model reports, as the index dimension.
uint64_t ModelDimension(const std::string& model_name) {
  // Each call loads a fresh model through LoadEmbeddingModel, which keeps no cache, so finding the
  // dimension costs a full model load.
  const py::object model = LoadEmbeddingModel(model_name);
  // Newer releases of the package renamed the method and warn on the old
  // name; the old one is called only by a model that lacks the new one.
  const char* method =
      py::hasattr(model, "get_embedding_dimension") ? "get_embedding_dimension" : "get_sentence_embedding_dimension";
  // The method is called with no arguments, and its result is checked before any cast because it
  // may be None.
  const py::object reported = model.attr(method)();
  if (reported.is_none()) {
    throw std::runtime_error("Unable to determine embedding dimension for model: " + model_name);
  }
  // For example, a reported 384 passes the sign check and becomes the index dimension 384.
  const int32_t dimension = reported.cast<int32_t>();
  // 0 is refused by index creation itself; a negative one would wrap around.
  if (dimension < 0) {
    throw std::invalid_argument("Embedding model " + model_name + " reported a negative embedding dimension (" +
                                std::to_string(dimension) + ").");
  }
  return static_cast<uint64_t>(dimension);
}

std::unique_ptr<EncryptedIndex> CreateIndexBinding(Client& client, const std::string& index_name, const Key& index_key,
                                                   const std::shared_ptr<IndexConfig>& index_config,
                                                   const std::optional<std::string>& embedding_model,
                                                   std::optional<uint64_t> max_cache_size, const py::object& logger) {
  // The key is checked outside the try block, so whatever Checked() throws for a malformed key is
  // not turned into ValueError by the handlers below.
  const auto& key = index_key.Checked();
  try {
    Logger* native_logger = LoggerOf(logger);
    // An empty model name is treated like None: the configuration's own dimension is used.
    if (embedding_model && !embedding_model->empty()) {
      const uint64_t dimension = ModelDimension(*embedding_model);
      // The model's dimension and name are applied through ForModel, and the index is created from
      // the configuration it returns rather than from the one passed in.
      const auto bound = index_config->ForModel(dimension, *embedding_model);
      return client.CreateIndex(index_name, key, *bound, max_cache_size, native_logger);
    }
    return client.CreateIndex(index_name, key, *index_config, max_cache_size, native_logger);
  } catch (const py::error_already_set&) {
    throw;  // an error of the model's own methods passes unchanged
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  } catch (const std::runtime_error& e) {
    throw py::value_error(e.what());
  }
}

std::unique_ptr<EncryptedIndex> LoadIndexBinding(Client& client, const std::string& index_name, const Key& index_key,
                                                 std::optional<uint64_t> max_cache_size, const py::object& logger) {
  const auto& key = index_key.Checked();
  // The logger is cast while the lock is still held, because the cast touches a Python object.
  Logger* native_logger = LoggerOf(logger);
  try {
    // Opening waits on the stores (each wait bounded): other threads run meanwhile.
    py::gil_scoped_release release;
    return client.LoadIndex(index_name, key, max_cache_size, native_logger);
  } catch (const std::invalid_argument&) {
    // invalid_argument passes unchanged, so pybind11 reports it as ValueError; a runtime_error is
    // rebuilt as a plain std::runtime_error with the same text and reaches Python as RuntimeError.
    throw;
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(e.what());
  }
}

std::unique_ptr<EncryptedIndex> LoadSerializedIndexBinding(Client& client, const py::bytes& serialized_index,
                                                           const Key& index_key, const py::object& logger) {
  const auto& key = index_key.Checked();
  // The view reads the bytes object's own buffer and stays valid because serialized_index outlives
  // it. The bytes are copied into a vector while the lock is held, and the lock is never released
  // in this binding.
  const std::string_view view = serialized_index;
  const std::vector<uint8_t> bytes(view.begin(), view.end());
  try {
    return client.LoadSerializedIndex(bytes, key, LoggerOf(logger));
  } catch (const std::runtime_error& e) {
    // Only runtime_error is turned into ValueError here; other exceptions pass through to
    // pybind11's default translation.
    throw py::value_error(e.what());
  }
}

std::vector<std::string> ListIndexesBinding(const Client& client) {
  try {
    py::gil_scoped_release release;  // the listing waits on its store (bounded)
    return client.ListIndexes();
  } catch (const std::exception& e) {
    // The extra line on standard error depends on the index location only, not on the config
    // location; in every case the error reaches Python as ValueError.
    if (client.index_location.location == Location::POSTGRES) {
      std::cerr << "Error in ListIndexes for Postgres: " << e.what() << std::endl;
    }
    throw py::value_error(e.what());
  }
}

constexpr const char* kListIndexesDoc = R"doc(
    Returns a list of all encrypted index names accessible via the client.

    Returns:
        list[str]: The names of the indexes kept in the client's config
            location (an in-memory config location keeps none).

    Raises:
        ValueError: If the list of indexes cannot be retrieved.

    Example:
        >>> for name in client.list_indexes():
        ...     print(name)
)doc";

constexpr const char* kCreateIndexDoc = R"doc(
    Creates and returns a new encrypted index based on the provided configuration.

    Parameters:
        index_name (str): The name of the index; it must be unique among
            the indexes of the client's locations.
        index_key (list[int] | bytes): The 32-byte key that protects
            everything the index stores.
        index_config (IndexConfig): The index configuration, such as an
            IndexIVFFlat, with at most 16777216 lists and a dimension of at
            most 1048576.
        embedding_model (Optional[str]): The name of a sentence-embedding
            model; its dimension replaces the configuration's, and items and
            queries may then be given as text. Defaults to None.
        max_cache_size (Optional[int]): Number of decrypted lists kept in
            memory, 0 for none. Defaults to 0.
        logger (Logger, optional): The logger to use; None resets the
            process-wide logger to errors on the console.

    Returns:
        EncryptedIndex: The new, untrained index.

    Raises:
        TypeError: If index_key is not 32 integers from 0 to 255.
        ValueError: If an argument is refused (a name that is empty, longer
            than 255 bytes or not UTF-8, an all-zero key), the embedding
            model cannot be used, or the index cannot be created.
)doc";

constexpr const char* kLoadIndexDoc = R"doc(
    Loads an existing encrypted index and returns an instance of EncryptedIndex.

    Parameters:
        index_name (str): The name of the stored index.
        index_key (list[int] | bytes): The 32-byte key of the index.
        max_cache_size (Optional[int]): Number of decrypted lists kept in
            memory, 0 for none. Defaults to 0.
        logger (Logger, optional): The logger to use; None resets the
            process-wide logger to errors on the console.

    Returns:
        EncryptedIndex: The opened index, trained or untrained as stored.

    Raises:
        TypeError: If index_key is not 32 integers from 0 to 255.
        ValueError: If a location is in memory or the name is empty.
        RuntimeError: If the index cannot be opened; with a key other than
            the index's, "the key does not open index <name> (...)".
)doc";

constexpr const char* kLoadSerializedIndexDoc =
    "\n    Internal method to load an encrypted index from serialized data.\n";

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
            the runtime's default thread count. At most four threads per
            logical CPU are started, whatever the count. Defaults to 0.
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
  // The class object is kept in a variable so its methods can be added after EncryptedIndex has
  // been declared in between.
  py::class_<Client> client(m, "Client");
  // This must come before create_index and load_index are defined, so that their signatures and
  // docstrings name EncryptedIndex rather than an unregistered C++ type.
  DeclareEncryptedIndex(m);
  // The three DBConfig arguments are taken by value; cpu_threads and gpu_accelerate default to 0
  // and false.
  client.def(py::init<DBConfig, DBConfig, DBConfig, int32_t, bool>(), py::arg("index_location"),
           py::arg("config_location"), py::arg("items_location"), py::arg("cpu_threads") = 0,
           py::arg("gpu_accelerate") = false, kInitDoc)
      .def("list_indexes", &ListIndexesBinding, kListIndexesDoc)
      .def("create_index", &CreateIndexBinding, py::arg("index_name"), py::arg("index_key"), py::arg("index_config").none(false),
           py::arg("embedding_model") = py::none(), py::arg("max_cache_size") = 0, py::arg("logger") = py::none(),
           kCreateIndexDoc)
      .def("load_index", &LoadIndexBinding, py::arg("index_name"), py::arg("index_key"),
           py::arg("max_cache_size") = 0, py::arg("logger") = py::none(), kLoadIndexDoc)
      .def("load_serialized_index", &LoadSerializedIndexBinding, py::arg("serialized_index"), py::arg("index_key"),
           py::arg("logger") = py::none(), kLoadSerializedIndexDoc)
      .def("get_cpu_threads", &Client::GetCpuThreads, kGetCpuThreadsDoc)
      .def("is_gpu_enabled", &Client::IsGpuEnabled, kIsGpuEnabledDoc);
}

}  // namespace tavrel::python
