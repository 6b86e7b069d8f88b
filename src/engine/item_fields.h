// What EncryptedIndex::Get returns, and the codes of the fields a caller asks for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel {

// Fields of an item that Get may fill; the id is always filled. Other values are ignored.
enum class ItemField : int32_t { Vector = 0, Metadata = 1, Contents = 2 };

// Which fields a read by id fills (the id always).
struct ItemFieldMask {
  bool vector = false;
  bool metadata = false;
  bool contents = false;
};

// The mask of ItemField codes; an empty list asks for every field and
// unknown codes are ignored.
inline ItemFieldMask MaskOf(const std::vector<int32_t>& include) {
  if (include.empty()) return {true, true, true};
  ItemFieldMask mask;
  for (int32_t code : include) {
    if (code == static_cast<int32_t>(ItemField::Vector)) mask.vector = true;
    if (code == static_cast<int32_t>(ItemField::Metadata)) mask.metadata = true;
    if (code == static_cast<int32_t>(ItemField::Contents)) mask.contents = true;
  }
  return mask;
}

// One stored item read back by id. A field that was not asked for stays empty.
struct ItemRecord {
  std::string id;
  std::vector<float> vector;      // `dimension` values
  std::vector<uint8_t> contents;  // empty when the item has none
  std::string metadata;           // JSON text as stored, "" when the item has none
};

}  // namespace tavrel
