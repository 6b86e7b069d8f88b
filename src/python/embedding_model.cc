/*
 * Loads a sentence_transformers model by name, importing the package on every call, and turns each
 * of its two failure points into a std::runtime_error with its own message.
 */
#include "python/embedding_model.h"

#include <iostream>
#include <stdexcept>

#include "python/python_errors.h"

namespace py = pybind11;

namespace tavrel::python {

py::object LoadEmbeddingModel(const std::string& name) {
  // Acquiring the lock here lets callers that released it still load a model; acquiring it again
  // when it is already held is harmless.
  py::gil_scoped_acquire gil;
  py::module_ package;
  // Any import failure gives the install hint, not only a missing package, and the original Python
  // error is dropped.
  try {
    package = py::module_::import("sentence_transformers");
  } catch (const py::error_already_set&) {
    throw std::runtime_error(
        "To use automatic embedding functionality, please install the required dependency: "
        "pip install \"tavreldb_lite[embeddings]\"");
  }
  try {
    return package.attr("SentenceTransformer")(py::str(name));
  } catch (const py::error_already_set& e) {
    // The Python error text goes to standard error and also into the message of the exception
    // thrown.
    const std::string text = PythonErrorText(e);
    std::cerr << "Python Exception: " << text << std::endl;
    throw std::runtime_error("Failed to load embedding model: " + text);
  }
}

}  // namespace tavrel::python
