// The text-embedding model of an index: a model of the sentence_transformers
// package, loaded by name. The package is imported only here, at each load,
// so a program that never embeds text never imports it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tavrel::python {

// A new model object for `name`, built by SentenceTransformer(name); no
// cache. Takes the interpreter lock for its own duration. Failures are
// std::runtime_error: the install hint when the package cannot be imported,
// "Failed to load embedding model: " + the Python error when the model
// cannot be built (that error is also written to standard error).
pybind11::object LoadEmbeddingModel(const std::string& name);

}  // namespace tavrel::python
