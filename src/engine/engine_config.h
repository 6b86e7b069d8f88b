// The engine-parameter entry (index name + ".ixp"): the sizes that shape an
// index's stored data, as a FlatBuffers EngineConfig table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/codec.h"

namespace tavrel {

struct EngineParams {
  int64_t tree_depth = 0;
  int64_t vocab_size = 0;
  int64_t payload_size = 0;
  int64_t item_id_size = 0;
  std::string extra_params;
};

// The table's bytes. Scalars equal to 0 are left out; the text is always
// written.
std::vector<uint8_t> SerializeEngineParams(const EngineParams& params);

// Verifies and reads a table (absent scalars read as 0, the text up to its
// first zero byte). False when the bytes are not a valid table.
bool ParseEngineParams(ByteView bytes, EngineParams* params);

}  // namespace tavrel
