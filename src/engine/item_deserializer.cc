/*
 * Parses each decrypted data record with GetDataRecord and copies its id, metadata and payload
 * bytes into a RawItemRecord. A record that fails to parse is skipped, so an output index can fall
 * behind its input index.
 */
#include "engine/item_deserializer.h"

#include <utility>

#include "engine/codec.h"

namespace tavrel {

std::vector<RawItemRecord> DeserializeItemRecords(const std::vector<std::vector<uint8_t>>& records,
                                                  std::vector<std::vector<uint8_t>>& contents,
                                                  uint64_t payload_size) {
  std::vector<RawItemRecord> out;
  out.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    DataRecordView view;
    if (!GetDataRecord(records[i], payload_size, &view)) continue;
    RawItemRecord item;
    item.id.assign(view.id);
    item.metadata.assign(view.metadata);
    item.vector_bytes.assign(view.payload.data, view.payload.data + view.payload.size);
    // A missing or empty contents entry leaves item.contents empty, so fewer contents than records
    // is accepted.
    if (i < contents.size() && !contents[i].empty()) item.contents = std::move(contents[i]);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace tavrel
