/*
 * Maps distance metrics to and from their two text forms, lowercase keywords and capitalized
 * serialized names, and checks index sizes against the header's bounds. Both reverse lookups share
 * one helper that compares the text against each enum value's name.
 */
#include "core/index_config.h"

#include <stdexcept>
#include <string>

namespace tavrel {

const char* MetricKeyword(DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine: return "cosine";
    case DistanceMetric::Euclidean: return "euclidean";
    case DistanceMetric::SquaredEuclidean: return "squared_euclidean";
  }
  // Reached only for a value outside the three enumerators.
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

namespace {

// Tries the three metrics in order and returns the first whose name under `name_of` equals `text`
// exactly; for example "Cosine" gives nullopt through MetricKeyword but Cosine through
// MetricSerialName.
std::optional<DistanceMetric> MetricNamed(const std::string& text, const char* (*name_of)(DistanceMetric)) {
  for (DistanceMetric metric :
       {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::SquaredEuclidean}) {
    if (text == name_of(metric)) return metric;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DistanceMetric> MetricFromKeyword(const std::string& keyword) {
  return MetricNamed(keyword, &MetricKeyword);
}

std::optional<DistanceMetric> MetricFromSerialName(const std::string& name) {
  return MetricNamed(name, &MetricSerialName);
}

// The list count is checked first, so a configuration above both bounds reports only n_lists;
// values equal to a bound pass.
void CheckSizeBounds(uint64_t n_lists, uint64_t dimension) {
  if (n_lists > kMaxNLists) {
    throw std::invalid_argument("n_lists cannot be above " + std::to_string(kMaxNLists) + ".");
  }
  if (dimension > kMaxDimension) {
    throw std::invalid_argument("Vector dimension cannot be above " + std::to_string(kMaxDimension) + ".");
  }
}

void CheckSizeBounds(const IndexConfig& config) { CheckSizeBounds(config.NLists(), config.Dimension()); }

}  // namespace tavrel
