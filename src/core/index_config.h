// Description of an index: vector dimension, distance metric, index type and
// optional embedding model. IndexIVFFlat is the one concrete kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavrel {

enum class DistanceMetric : int32_t { Cosine = 0, Euclidean = 1, SquaredEuclidean = 2 };

enum class IndexType : int32_t { IVFFLAT = 0 };

class IndexConfig {
 public:
  IndexConfig(uint64_t dimension, DistanceMetric metric, IndexType index_type,
              std::optional<std::string> embedding_model)
      : dimension(dimension), metric(metric), index_type(index_type),
        embedding_model(std::move(embedding_model)) {}
  virtual ~IndexConfig() = default;

  virtual uint64_t NLists() const = 0;
  virtual uint32_t PqDim() const { return 0; }
  virtual uint32_t PqBits() const { return 0; }
  virtual std::unique_ptr<IndexConfig> Clone() const = 0;

  uint64_t Dimension() const { return dimension; }

  uint64_t dimension;
  DistanceMetric metric;
  IndexType index_type;
  // Disengaged or empty: no model is tied to the index.
  std::optional<std::string> embedding_model;

 protected:
  IndexConfig(const IndexConfig&) = default;
  IndexConfig& operator=(const IndexConfig&) = default;
};

class IndexIVFFlat : public IndexConfig {
 public:
  IndexIVFFlat(uint64_t dimension, uint64_t n_lists, DistanceMetric metric,
               std::optional<std::string> embedding_model = std::string())
      : IndexConfig(dimension, metric, IndexType::IVFFLAT, std::move(embedding_model)),
        n_lists(n_lists) {}

  uint64_t NLists() const override { return n_lists; }
  std::unique_ptr<IndexConfig> Clone() const override {
    return std::unique_ptr<IndexConfig>(new IndexIVFFlat(*this));
  }

  uint64_t n_lists;

 protected:
  IndexIVFFlat(const IndexIVFFlat&) = default;
};

// Keyword and serialized names of the metrics; nullptr for a value outside the enum.
const char* MetricKeyword(DistanceMetric metric);     // "cosine", "euclidean", "squared_euclidean"
const char* MetricSerialName(DistanceMetric metric);  // "Cosine", "Euclidean", "SquaredEuclidean"
// The metric a keyword or serialized name stands for (exact, case-sensitive);
// nullopt for any other text.
std::optional<DistanceMetric> MetricFromKeyword(const std::string& keyword);
std::optional<DistanceMetric> MetricFromSerialName(const std::string& name);

}  // namespace tavrel
