#include "core/index_config.h"

namespace tavrel {

const char* MetricKeyword(DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine: return "cosine";
    case DistanceMetric::Euclidean: return "euclidean";
    case DistanceMetric::SquaredEuclidean: return "squared_euclidean";
  }
  return nullptr;
}

const char* MetricSerialName(DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine: return "Cosine";
    case DistanceMetric::Euclidean: return "Euclidean";
    case DistanceMetric::SquaredEuclidean: return "SquaredEuclidean";
  }
  return nullptr;
}

}  // namespace tavrel
