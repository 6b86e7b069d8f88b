// The PostgreSQL Keystore: one store of an index in a table reached through
// one libpq connection that the store owns. A lost connection fails the
// statement that meets it; a later call that finds its connection closed,
// broken or ended by the server (a restart) opens a new one within the
// connect bound before it sends anything. While this process holds the
// index's writer lock, which lives on the lock store's session, only as
// postgres_writer_lock.h says: else the call fails as one that lost its
// lock, and the next change takes the lock again on a new connection.
//
// INDEX, ITEMS and DATA stores keep their entries in an item table, told
// apart by the partition column (index hash + kind, bit 63 cleared so it fits
// a BIGINT). CONFIG stores keep named items in a config table. Layouts and
// table creation: postgres_tables.h.
//
// Keys travel as decimal text, values as binary parameters and results (no
// escaping). A batch push is one transaction: it stores all of its rows or
// none. Its rows go in one binary COPY; when a key is already in the table
// (in any partition) the COPY fails, is rolled back to a savepoint, and the
// rows go in INSERT ... ON CONFLICT statements of bounded size instead. A batch deletion is one statement for all
// keys; a batch read too, except that a large one is split into parts that
// run at once on extra connections of the store (postgres_read_pool.h). A
// read sends its keys in the order the key index holds them
// (postgres_key_order.h), each part a stretch of it.
//
// One table per index for its INDEX and DATA stores: the key alone is unique
// in an item table, so two indexes would share their counter-map row. A write
// never takes over a row of another partition: such a write fails (the batch
// rolls back) with an error that names the table, and a new index is refused
// on a table whose counter-map row belongs to another index. Many
// indexes may share one config table.
//
// Departures from the in-memory store:
//  - BatchGetItems cuts a longer stored value to the item size and pads a
//    shorter one with zero bytes (absent keys read as zero rows);
//  - GetItemCount of a CONFIG store is 0 (config items are no entries);
//  - config items are accepted only by a CONFIG store (others: the server
//    rejects the statement, or std::invalid_argument for PushConfigItem).
// Names holding a NUL byte and table names that are not plain identifiers
// are refused with std::invalid_argument. Every operation has one deadline
// (store_bounds.h, postgres_session.h); a late or lost server fails it with
// std::runtime_error naming the step. Not thread-safe (keystore.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/db_config.h"
#include "stores/keystore.h"
#include "stores/postgres/postgres_arrays.h"
#include "stores/postgres/postgres_connection.h"
#include "stores/postgres/postgres_dense_read.h"
#include "stores/postgres/postgres_key_order.h"
#include "stores/postgres/postgres_read_pool.h"
#include "stores/postgres/postgres_row_places.h"
#include "stores/postgres/postgres_session.h"
#include "stores/postgres/postgres_writer_lock.h"
#include "stores/store_bounds.h"

namespace tavrel_encrypted_index::internal::backing_store {

class PostgresKeystore final : public Keystore, private PlainSpeedHooks {
 public:
  // One row of a batch push: the key and where its value lies.
  struct PushRow {
    uint64_t key;
    const uint8_t* data;
    size_t size;
  };

  // Connects (within the connect bound, store_bounds.h), makes sure the
  // table exists (creating and verifying a missing one) and prepares the
  // batch insert. A location with create_missing_table off leaves a missing
  // table to the first write: until then reads find nothing and deletions
  // delete nothing. Without a connection string or table name:
  // std::bad_optional_access; a connection string libpq cannot read:
  // std::invalid_argument (PgConninfo::Parse). A failed construction closes
  // its connection.
  PostgresKeystore(const tavrel::DBConfig& config, const std::string& index_name, uint64_t index_hash, int kind);
  ~PostgresKeystore() override;

  void BatchPushItems(const std::vector<uint64_t>& keys, const tavrel::Matrix<uint8_t>& rows) override;
  void BatchPushVariable(const std::vector<uint64_t>& keys,
                         const std::vector<std::vector<uint8_t>>& values) override;
  // The INSERT ... ON CONFLICT statements at once, without the COPY that a
  // stored key would fail.
  void BatchReplaceVariable(const std::vector<uint64_t>& keys,
                            const std::vector<std::vector<uint8_t>>& values) override;
  void PushItem(uint64_t key, const std::vector<uint8_t>& value) override;
  void BatchDeleteItems(const std::vector<uint64_t>& keys) override;
  void DeleteItem(uint64_t key) override;
  // A failed SELECT throws std::runtime_error, never reads as "absent".
  std::vector<uint8_t> GetItem(uint64_t key) override;
  tavrel::Matrix<uint8_t> BatchGetItems(const std::vector<uint64_t>& keys) override;
  std::vector<std::vector<uint8_t>> BatchGetVariable(const std::vector<uint64_t>& keys) override;
  void BatchGetVariableInto(const std::vector<uint64_t>& keys, std::vector<uint8_t>& bytes,
                            std::vector<uint64_t>& offsets) override;
  // One statement per few ten thousand keys that reads the sizes of their
  // values, never the values (postgres_presence.cc).
  void BatchHasValues(const std::vector<uint64_t>& keys, std::vector<uint8_t>& present) override;
  void PushConfigItem(const std::string& name, const std::vector<uint8_t>& bytes) override;
  std::vector<uint8_t> LoadConfigItem(const std::string& name) override;
  bool ConfigItemExists(const std::string& name) override;
  // Item table: every row of the partition, in steps of a bounded number
  // of rows, each one statement under its own call bound (a failure keeps
  // the steps done). Config store: exactly the rows of this store's index
  // that ConfigEntryNames (config_entries.h) names, in one statement.
  void DeleteIndex() override;
  // A failed count throws std::runtime_error.
  uint64_t GetItemCount() override;
  void SetItemSize(uint64_t size) override { item_size_ = size; }
  // Refuses a table whose counter-map row belongs to another index.
  void CheckFreeForNewIndex() override;
  // A session advisory lock keyed by this store's partition id, on this
  // store's connection: the server drops it when the process dies. Waits at
  // most `wait` (the server's lock_timeout), then std::runtime_error naming
  // the index; a server that does not answer within `wait` and a second
  // fails it likewise (a transport error). The lock must be released before
  // the store is destroyed.
  std::unique_ptr<WriterLock> LockWriters(const std::string& index_name, std::chrono::milliseconds wait) override;
  // While `lock` is held, this store reconnects only as the file comment says.
  void FenceWrites(const WriterLock* lock) override;
  KeystoreSpeedHooks& SpeedHooks() override { return *this; }
  // Writes and reads alongside others: the server works each connection's
  // statements in a process of its own.
  KeystoreCapabilities Capabilities() const override {
    KeystoreCapabilities can;
    can.writes_alongside_others = true;
    can.reads_alongside_others = true;
    return can;
  }

  uint64_t hashed_index_name() const { return hashed_index_name_; }
  uint64_t item_size() const { return item_size_; }
  // A read of at most kLookUpKeys keys, and one of at most kSmallReadKeys
  // of which some key has no remembered place (postgres_row_places.h),
  // looks them all up in one statement on the store's own connection.
  static constexpr size_t kLookUpKeys = 4;
  static constexpr size_t kSmallReadKeys = 16;
  // A read of at least twice this many keys is split into parts of at
  // least this many, each on a connection of its own.
  static constexpr size_t kKeysPerReadPart = 1024;
  // The extra connections open for large reads.
  size_t read_connections() const { return read_pool_ ? read_pool_->open_connections() : 0; }
  // A read of at least kKeysPerReadPart keys scans the partition instead of
  // looking its keys up when it wants at least this many keys per page of
  // the table (postgres_dense_read.h). Benchmarks and tests set it to have
  // one form or the other: 0 scans every such read, infinity none.
  void SetScanKeysPerPage(double keys_per_page) { scan_keys_per_page_ = keys_per_page; }
  // Whether reads fetch rows at the places they were read from before
  // (postgres_row_places.h); on unless a benchmark or test turns it off.
  void SetFetchByPlaces(bool on) {
    by_places_ = on;
    places_.Clear();
  }

 private:
  // One transaction holding the rows (keys distinct): one COPY, or when
  // a key is stored already (or `stored` says so), the upserts.
  void PushRows(const std::vector<PushRow>& rows, bool stored = false);
  // BatchPushVariable's checks and dedup, then PushRows.
  void PushVariable(const std::vector<uint64_t>& keys, const std::vector<std::vector<uint8_t>>& values, bool stored);
  // Writes rows in one COPY; false when a key is in the table already (the
  // caller then rolls the COPY back).
  bool CopyNewRows(const std::vector<PushRow>& rows, const Deadline& deadline);
  // Writes rows in prepared INSERTs of bounded size, updating rows of this
  // partition under the same keys.
  void UpsertRows(const std::vector<PushRow>& rows, const Deadline& deadline);
  // Runs a statement of the push transaction that must succeed.
  void RunTransactionStep(const char* text, const Deadline& deadline, const char* step, const char* failure);
  // Runs one INSERT of `rows` rows given as arrays of keys and values;
  // fails when a row belongs to another partition (the server then updates
  // fewer rows than were sent).
  void ExecuteBatchStatement(const BinaryArray& keys, const BinaryArray& values, size_t rows,
                             const Deadline& deadline);
  // The prepared read of the rows of a key set, sent as one array parameter.
  static constexpr const char* kBatchSelectName = "batch_select_stmt";
  // The prepared insert of rows sent as an array of keys and one of values.
  static constexpr const char* kBatchUpsertName = "batch_upsert_stmt";

  // The prepared scan of a stretch of the table's pages for the rows of
  // this partition whose keys may be wanted (postgres_dense_read.h).
  static constexpr const char* kScanSelectName = "scan_select_stmt";
  // The prepared read of rows by their places (tids).
  static constexpr const char* kPlaceSelectName = "place_select_stmt";

  // values[i]: the stored value of keys[i] (null data when absent), held
  // by `results`. A small read is one lookup by keys (kSmallReadKeys).
  // Otherwise keys whose rows this store has read before are fetched
  // at the places they were read from (postgres_row_places.h); the others,
  // and those not found there, in parts at once, by their keys or, when
  // they are a large share of the table, by a scan of it.
  void ReadValues(const std::vector<uint64_t>& keys, std::vector<PgResult>& results,
                  std::vector<ByteView>& values);
  // Fetches the rows of the keys of `keys` that have a remembered place,
  // in parts at once; fills values[i] and appends the results that hold
  // them. False when none has a place.
  bool ReadByPlaces(const std::vector<uint64_t>& keys, const Deadline& deadline, std::vector<PgResult>& results,
                    std::vector<ByteView>& values);
  // The keys of `ordered` (whose list is `keys`) by lookups or a scan.
  void ReadUnplaced(const TextOrderedKeys& ordered, const std::vector<uint64_t>& keys, const Deadline& deadline,
                    std::vector<PgResult>& results, std::vector<ByteView>& values);
  // Looks up by their keys those of `keys` that `values` lacks.
  void LookUpMissing(const std::vector<uint64_t>& keys, const Deadline& deadline, std::vector<PgResult>& results,
                     std::vector<ByteView>& values, bool may_scan);
  // Whether every key of `keys` has a remembered place.
  bool AllPlaced(const std::vector<uint64_t>& keys) const;
  // GetItem of an item table: the prepared batch read of its one key.
  std::vector<uint8_t> GetItemPrepared(uint64_t key);
  // The parts a read of `keys` keys is split into (connections ready now).
  size_t ReadParts(size_t keys);
  // Looks up the keys of `ordered` (part p a stretch of them); fills
  // values[ordered.position(i)] and appends the results that hold them.
  void ReadByKeys(const TextOrderedKeys& ordered, size_t parts, const Deadline& deadline,
                  std::vector<PgResult>& results, std::vector<ByteView>& values);
  // Scans the table's pages in `parts` stretches for the rows of `ordered`;
  // as ReadByKeys. The stretches are read apart (a row moved meanwhile may
  // be missed): the caller looks up what is not found.
  void ReadByScan(const TextOrderedKeys& ordered, size_t parts, uint64_t pages, const Deadline& deadline,
                  std::vector<PgResult>& results, std::vector<ByteView>& values);
  // The table's pages now, when a scan of them costs the server less than
  // looking up `keys` keys; 0 otherwise.
  uint64_t PagesWorthScanning(size_t keys, const Deadline& deadline);
  // Marks the table as present and prepares the batch insert and read on it.
  void PrepareWrites(const Deadline& deadline);
  // Whether the table is still missing (looked up again until it is found).
  bool TableMissing(const Deadline& deadline);
  // Creates a missing table before a write.
  void ReadyForWrites(const Deadline& deadline);
  // DeleteIndex of a config store, and of an item table's partition (which
  // tells how many rows it removed in how many steps).
  void DeleteConfigEntries();
  void DeletePartitionRows(uint64_t& rows, uint64_t& steps);
  [[noreturn]] void FailSharedTable() const;
  // The deadline of a call that starts now, on a connection opened again
  // first when the old one is stale (under a writer lock only as
  // postgres_writer_lock.h says; else the lost lock's message).
  Deadline BeginCall();
  // A new session (PgTransportError naming the connect failure), a new read
  // pool, and the statements prepared again.
  void Reconnect();
  std::unique_ptr<PostgresReadPool> MakeReadPool() const;
  // The index's writer lock while this process holds it (this store's own
  // or the one it is fenced by), else null.
  const PgLockHold* HeldLock() const;

  uint64_t item_size_ = 8;
  std::optional<PgConninfo> conninfo_;  // set by the constructor once the location passed its checks
  std::unique_ptr<PostgresSession> session_;
  std::shared_ptr<PgLockHold> own_lock_;  // the last lock taken on this store's session
  std::shared_ptr<PgLockHold> fence_;     // the lock this store's writes go under
  std::unique_ptr<PostgresReadPool> read_pool_;
  bool table_ready_ = false;  // the table exists and the batch statements are prepared
  std::string index_name_;
  uint64_t hashed_index_name_;
  std::string table_name_;
  BackingStoreKind kind_;
  std::string partition_text_;  // hashed_index_name_ as decimal text
  std::string insert_head_;     // "INSERT INTO <t> (key, value, index_name) VALUES "
  std::string insert_tail_;     // " ON CONFLICT (key) DO UPDATE ... WHERE <same partition>;"
  std::string select_text_;     // the batch read, prepared on every connection
  std::string scan_text_;       // the scan of a stretch of pages, prepared on every connection
  std::string place_text_;      // the read by places, prepared on every connection
  RowPlaces places_;            // where rows read lay; forgotten when this store rewrites rows
  bool by_places_ = true;
  double scan_keys_per_page_ = kScanKeysPerPage;
  std::string copy_text_;       // "COPY <t> (key, value, index_name) FROM STDIN (FORMAT binary);"
};

}  // namespace tavrel_encrypted_index::internal::backing_store
