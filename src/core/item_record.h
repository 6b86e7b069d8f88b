// What EncryptedIndex::Get returns, and the codes of the fields a caller asks for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel {

// Fields of an item that Get may fill; the id is always filled. Other values are ignored.
enum class ItemField : int32_t { Vector = 0, Metadata = 1, Contents = 2 };

// One stored item read back by id. A field that was not asked for stays empty.
struct ItemRecord {
  std::string id;
  std::vector<float> vector;      // `dimension` values
  std::vector<uint8_t> contents;  // empty when the item has none
  std::string metadata;           // JSON text as stored, "" when the item has none
};

}  // namespace tavrel
