// Items by id: Get reads records and contents back, Delete removes them.
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/encrypted_index.h"
#include "engine/codec.h"
#include "engine/crypto.h"
#include "engine/index_engine.h"

namespace tavrel {

namespace {

// Which fields a Get call fills.
struct FieldMask {
  bool vector = false;
  bool metadata = false;
  bool contents = false;
};

FieldMask MaskOf(const std::vector<int32_t>& include) {
  if (include.empty()) return {true, true, true};
  FieldMask mask;
  for (int32_t code : include) {
    if (code == static_cast<int32_t>(ItemField::Vector)) mask.vector = true;
    if (code == static_cast<int32_t>(ItemField::Metadata)) mask.metadata = true;
    if (code == static_cast<int32_t>(ItemField::Contents)) mask.contents = true;
  }
  return mask;
}

const std::string kConvertLine = "convertBytesToFloats";

}  // namespace

std::vector<ItemRecord> EncryptedIndex::Get(const std::vector<std::string>& ids,
                                            const std::vector<int32_t>& include) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  logger->Info("Get " + std::to_string(ids.size()));
  if (!engine) FailNotConnected();
  logger->Info("Retrieving " + std::to_string(ids.size()) + " items");
  if (ids.empty()) return {};

  const std::vector<uint64_t> content_keys = DeriveItemKeys(ids, engine->content_subkey());
  const std::vector<uint64_t> data_keys = DeriveItemKeys(ids, engine->data_subkey());
  const FieldMask mask = MaskOf(include);
  std::vector<std::vector<uint8_t>> contents;
  if (mask.contents) {
    contents = BatchDecrypt(engine->items_store().BatchGetVariable(content_keys), engine->content_subkey());
  }
  const std::vector<std::vector<uint8_t>> records =
      BatchDecrypt(engine->data_store().BatchGetVariable(data_keys), engine->data_subkey());

  const uint64_t payload_size = static_cast<uint64_t>(engine->payload_size());
  std::vector<ItemRecord> items;
  items.reserve(ids.size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].empty()) continue;  // no stored item under this id
    DataRecordView record;
    // Records are authenticated, so one that does not parse was written
    // wrongly; refusing it beats returning bytes of the wrong fields.
    if (!GetDataRecord(records[i], payload_size, &record)) {
      const std::string message = "Stored record of item " + std::to_string(i) + " is malformed.";
      logger->Error(message);
      throw std::runtime_error(message);
    }
    ItemRecord item;
    item.id.assign(record.id);
    IndexLogger().Info(kConvertLine);
    if (mask.vector) {
      if (payload_size % sizeof(float) != 0) {
        logger->Error("Byte vector size is not a multiple of float size.");
        throw std::invalid_argument("Byte vector size is not a multiple of float size.");
      }
      item.vector.resize(payload_size / sizeof(float));
      if (payload_size > 0) std::memcpy(item.vector.data(), record.payload.data, payload_size);
    }
    if (mask.metadata) item.metadata.assign(record.metadata);
    if (mask.contents) item.contents = std::move(contents[i]);
    items.push_back(std::move(item));
  }
  return items;
}

void EncryptedIndex::Delete(const std::vector<std::string>& ids) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  logger->Info("Deleting item");
  if (!engine) FailNotConnected();
  if (ids.empty()) return;
  const auto writers = LockWriters();
  const std::vector<uint64_t> content_keys = DeriveItemKeys(ids, engine->content_subkey());
  const std::vector<uint64_t> data_keys = DeriveItemKeys(ids, engine->data_subkey());
  engine->data_store().BatchDeleteItems(data_keys);
  engine->items_store().BatchDeleteItems(content_keys);
  // A cached copy of a list must not serve the deleted items.
  engine->EvictCachedItems(ids);
}

}  // namespace tavrel
