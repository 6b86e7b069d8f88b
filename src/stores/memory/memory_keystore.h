// The in-process Keystore: one store's partition kept in the process's own
// memory. Nothing survives the object, and it keeps no config items:
// PushConfigItem does nothing, ConfigItemExists is false and LoadConfigItem
// always throws std::runtime_error.
//
// Values are copied in on every push and out on every read, except through
// BatchViewVariable (a speed hook, as are the reader for threads and the
// reservations), whose views into the table last until the next change.
// Not thread-safe (see keystore.h).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "stores/keystore.h"
#include "stores/memory/value_table.h"

namespace tavrel_encrypted_index::internal::backing_store {

class MemoryKeystore final : public Keystore, private PlainSpeedHooks {
 public:
  explicit MemoryKeystore(uint64_t hashed_index_name)
      : PlainSpeedHooks(static_cast<Keystore&>(*this)), hashed_index_name_(hashed_index_name) {}
  ~MemoryKeystore() override = default;

  void BatchPushItems(const std::vector<uint64_t>& keys, const tavrel::Matrix<uint8_t>& rows) override;
  void BatchPushVariable(const std::vector<uint64_t>& keys,
                         const std::vector<std::vector<uint8_t>>& values) override;
  void PushItem(uint64_t key, const std::vector<uint8_t>& value) override;
  void BatchDeleteItems(const std::vector<uint64_t>& keys) override;
  void DeleteItem(uint64_t key) override;
  std::vector<uint8_t> GetItem(uint64_t key) override;
  tavrel::Matrix<uint8_t> BatchGetItems(const std::vector<uint64_t>& keys) override;
  std::vector<std::vector<uint8_t>> BatchGetVariable(const std::vector<uint64_t>& keys) override;
  // Views into the table; `buffer` is left empty.
  void BatchViewVariable(const std::vector<uint64_t>& keys, std::vector<uint8_t>& buffer,
                         std::vector<ByteView>& views) override;
  // Views into the partition as it stands (every key absent when there is
  // none yet).
  std::unique_ptr<const SharedReader> ReaderForThreads() const override;
  void PushConfigItem(const std::string& name, const std::vector<uint8_t>& bytes) override;
  std::vector<uint8_t> LoadConfigItem(const std::string& name) override;
  bool ConfigItemExists(const std::string& name) override;
  // Erases the partition; when it does not exist, warns and changes nothing.
  void DeleteIndex() override;
  // Creates the (empty) partition when there is none.
  uint64_t GetItemCount() override;
  void ReserveEntries(uint64_t count) override;
  void ReserveMore(uint64_t entries, uint64_t value_bytes) override;
  void SetItemSize(uint64_t size) override { item_size_ = size; }
  KeystoreSpeedHooks& SpeedHooks() override { return *this; }
  // Views in place; writes apart from any other store object.
  KeystoreCapabilities Capabilities() const override;

  uint64_t hashed_index_name() const { return hashed_index_name_; }
  uint64_t item_size() const { return item_size_; }

 private:
  using Partition = ValueTable;

  Partition* FindPartition();
  const Partition* FindPartition() const;
  // The values of `keys` seen in the partition (size 0 where absent), after
  // the log lines every variable read writes; false when there is no
  // partition.
  bool ViewValues(const std::vector<uint64_t>& keys, std::vector<ByteView>& views);

  uint64_t item_size_ = 8;
  std::unordered_map<uint64_t, Partition> partitions_;
  uint64_t hashed_index_name_;
};

}  // namespace tavrel_encrypted_index::internal::backing_store
