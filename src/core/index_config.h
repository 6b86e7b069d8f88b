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
  // A copy of this configuration for vectors of `dimension` made by the
  // named embedding model (an index tied to a model takes its dimension).
  virtual std::unique_ptr<IndexConfig> ForModel(uint64_t dimension, std::string model) const = 0;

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
  std::unique_ptr<IndexConfig> ForModel(uint64_t model_dimension, std::string model) const override {
    return std::make_unique<IndexIVFFlat>(model_dimension, n_lists, metric, std::move(model));
  }

  uint64_t n_lists;

 protected:
  IndexIVFFlat(const IndexIVFFlat&) = default;
};

// Largest sizes an index may have. Memory that grows with the list count
// (the counter map, 4 bytes a list) and with the dimension (every stored and
// fetched vector) stays bounded, and both fit the 32 bits the stored forms
// keep.
inline constexpr uint64_t kMaxNLists = uint64_t{1} << 24;
inline constexpr uint64_t kMaxDimension = uint64_t{1} << 20;

// Refuses a configuration whose n_lists or dimension is above those bounds:
// std::invalid_argument "n_lists cannot be above 16777216." or
// "Vector dimension cannot be above 1048576.".
void CheckSizeBounds(const IndexConfig& config);
void CheckSizeBounds(uint64_t n_lists, uint64_t dimension);

// Keyword and serialized names of the metrics; nullptr for a value outside the enum.
const char* MetricKeyword(DistanceMetric metric);     // "cosine", "euclidean", "squared_euclidean"
const char* MetricSerialName(DistanceMetric metric);  // "Cosine", "Euclidean", "SquaredEuclidean"
// The metric a keyword or serialized name stands for (exact, case-sensitive);
// nullopt for any other text.
std::optional<DistanceMetric> MetricFromKeyword(const std::string& keyword);
std::optional<DistanceMetric> MetricFromSerialName(const std::string& name);

}  // namespace tavrel
