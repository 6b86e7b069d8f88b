// Items by id: reading records and contents back, and deleting them.
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/codec.h"
#include "engine/crypto/crypto.h"
#include "engine/index_engine.h"

namespace tavrel {

std::vector<ItemRecord> IndexEngine::GetItems(const std::vector<std::string>& ids, ItemFieldMask fields) {
  logger_->Info("Retrieving " + std::to_string(ids.size()) + " items");
  if (ids.empty()) return {};
  const std::vector<uint64_t> data_keys = DeriveItemKeys(ids, data_subkey_.data());
  std::vector<std::vector<uint8_t>> contents;
  if (fields.contents) {
    const std::vector<uint64_t> content_keys = DeriveItemKeys(ids, content_subkey_.data());
    contents = BatchDecrypt(items_store_->BatchGetVariable(content_keys), content_subkey_.data());
  }
  const std::vector<std::vector<uint8_t>> records =
      BatchDecrypt(data_store_->BatchGetVariable(data_keys), data_subkey_.data());
  if (records.size() != ids.size() || (fields.contents && contents.size() != ids.size())) {
    throw std::runtime_error("A backing store returned another number of values than keys were asked for");
  }

  const uint64_t payload_size = static_cast<uint64_t>(payload_size_);
  std::vector<ItemRecord> items;
  items.reserve(ids.size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].empty()) continue;  // no stored item under this id
    DataRecordView record;
    // Records are authenticated, so one that does not parse was written
    // wrongly; refusing it beats returning bytes of the wrong fields.
    if (!GetDataRecord(records[i], payload_size, &record)) {
      const std::string message = "Stored record of item " + std::to_string(i) + " is malformed.";
      LogAndThrow<std::runtime_error>(*logger_, message);
    }
    ItemRecord item;
    item.id.assign(record.id);
    IndexLogger().Info("convertBytesToFloats");
    if (fields.vector) {
      if (payload_size % sizeof(float) != 0) {
        LogAndThrow<std::invalid_argument>(*logger_, "Byte vector size is not a multiple of float size.");
      }
      item.vector.resize(payload_size / sizeof(float));
      if (payload_size > 0) std::memcpy(item.vector.data(), record.payload.data, payload_size);
    }
    if (fields.metadata) item.metadata.assign(record.metadata);
    if (fields.contents) item.contents = std::move(contents[i]);
    items.push_back(std::move(item));
  }
  return items;
}

void IndexEngine::DeleteItems(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  const std::vector<uint64_t> data_keys = DeriveItemKeys(ids, data_subkey_.data());
  const std::vector<uint64_t> content_keys = DeriveItemKeys(ids, content_subkey_.data());
  // First the cache: a cached list must not serve an item whose record is
  // gone, also when a store below fails after removing some of them.
  if (cache_.enabled()) cache_.EvictListsHolding(std::unordered_set<std::string_view>(ids.begin(), ids.end()));
  data_store_->BatchDeleteItems(data_keys);
  items_store_->BatchDeleteItems(content_keys);
  // Other handles drop their cached lists when they see the entry change.
  if (!state_blob_.empty()) {
    IndexState next = state_;
    ++next.deletions;
    PushIndexState(next);
  }
}

}  // namespace tavrel
