// Items read back by id (EncryptedIndex::Get): decrypted DataRecord values
// and contents turned into plain records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel {

struct RawItemRecord {
  std::string id;
  std::string metadata;               // "" when the item has none
  std::vector<uint8_t> vector_bytes;  // exactly the engine's payload size
  std::vector<uint8_t> contents;      // empty when none are stored
};

// One result per readable record, in record order; a record that is empty
// (no stored item) or shorter than its declared lengths yields nothing.
// contents[i] belongs to records[i]; non-empty contents are moved out.
std::vector<RawItemRecord> DeserializeItemRecords(const std::vector<std::vector<uint8_t>>& records,
                                                  std::vector<std::vector<uint8_t>>& contents,
                                                  uint64_t payload_size);

}  // namespace tavrel
