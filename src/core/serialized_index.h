// The serialized form of an index (a FlatBuffers buffer, no file identifier,
// no size prefix): what train_and_serialize returns, what
// load_serialized_index accepts, and what the ".ixb" entry holds encrypted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/index_config.h"
#include "search/codebook.h"

namespace tavrel {

struct SerializedIndexContents {
  std::string index_name;
  std::unique_ptr<IndexConfig> config;
  Quantizer quantizer;
  bool is_trained = false;
};

// Deterministic: the same input always gives the same bytes. Throws
// std::invalid_argument "Unknown index type" / "Unknown distance metric".
std::vector<uint8_t> SerializeIndex(const std::string& index_name, const IndexConfig& config,
                                    const Quantizer& quantizer, bool is_trained);

// Verifies and reads a serialized index. Every malformed buffer is refused with
// std::invalid_argument "Could not deserialize index config: buffer is empty"
// or "... buffer is invalid", also one the verifier passes whose contents do
// not fit together (an unknown index type or metric, codebook data that are
// not whole rows, sizes beyond any index, or, for a buffer that says trained,
// anything but one coarse codebook of n_lists (>= 1) centroids of the
// index's dimension).
SerializedIndexContents DeserializeIndex(const uint8_t* data, size_t size);
inline SerializedIndexContents DeserializeIndex(const std::vector<uint8_t>& bytes) {
  return DeserializeIndex(bytes.data(), bytes.size());
}

}  // namespace tavrel
