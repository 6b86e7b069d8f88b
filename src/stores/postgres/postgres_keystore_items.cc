// PostgresKeystore: item operations (one-value and batch writes, reads and
// deletions) on an item table.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "core/logger.h"
#include "stores/batch_checks.h"
#include "stores/postgres/postgres_key_order.h"
#include "stores/postgres/postgres_keystore.h"
#include "stores/postgres/postgres_placed_keys.h"

namespace tavrel_encrypted_index::internal::backing_store {

using tavrel::EngineLogger;
using tavrel::LogAndThrow;
using tavrel::Matrix;

namespace {

// One statement of a push carries at most this many rows and, past its
// first row, this many bytes of values.
constexpr size_t kRowsPerStatement = 5000;
constexpr size_t kValueBytesPerStatement = size_t{8} << 20;
// A COPY stream goes out in pieces of about this size.
constexpr size_t kCopyPieceBytes = size_t{1} << 20;
constexpr const char* kUniqueViolation = "23505";
constexpr char kEmptyValue[] = "";  // an empty value is a zero-length parameter, never SQL NULL
constexpr const char* kRollbackText = "Error executing Batch Push: no row of this batch was stored";

// The batch failed because a row belongs to another index; its own message
// says so, and it survives the rollback unchanged.
struct SharedTableError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Keeps one row per key, in first-seen order; a later value replaces an
// earlier one (one INSERT ... ON CONFLICT may not touch a row twice).
class DedupRows {
 public:
  using PushRow = PostgresKeystore::PushRow;
  explicit DedupRows(size_t n) {
    rows_.reserve(n);
    position_.reserve(n);
  }
  void Add(uint64_t key, const uint8_t* data, size_t size) {
    auto [it, fresh] = position_.emplace(key, rows_.size());
    if (fresh) {
      rows_.push_back({key, data, size});
    } else {
      rows_[it->second] = {key, data, size};
    }
  }
  const std::vector<PushRow>& rows() const { return rows_; }

 private:
  std::vector<PushRow> rows_;
  std::unordered_map<uint64_t, size_t> position_;
};

uint64_t ParseKey(const char* text, int length) {
  uint64_t key = 0;
  const auto [end, error] = std::from_chars(text, text + length, key);
  if (error == std::errc::result_out_of_range) throw std::out_of_range("Stored key is out of range");
  if (error != std::errc() || end != text + length) throw std::invalid_argument("Stored key is not a decimal number");
  return key;
}

// Sets values[ordered.position(i)] for every i in [begin, end) whose key a
// row of `result` holds; rows of other keys are dropped. Rows met in the
// keys' order find them without a lookup.
// The row's place is remembered for the next read of its key.
void TakeRows(const PGresult* result, const TextOrderedKeys& ordered, size_t begin, size_t end,
              std::vector<ByteView>& values, RowPlaces& places) {
  const int rows = PQntuples(result);
  if (PQnfields(result) != 3) throw std::runtime_error("Batch get failed: the server answered another layout");
  size_t hint = begin;
  for (int row = 0; row < rows; ++row) {
    const uint64_t key = ParseKey(PQgetvalue(result, row, 0), PQgetlength(result, row, 0));
    const auto [first, last] = ordered.Find(key, begin, end, hint);
    if (first == last) continue;
    const ByteView value(reinterpret_cast<const uint8_t*>(PQgetvalue(result, row, 1)),
                         static_cast<size_t>(PQgetlength(result, row, 1)));
    for (size_t i = first; i < last; ++i) values[ordered.position(i)] = value;
    hint = last;
    places.Remember(key, RowPlaces::FromTid(PQgetvalue(result, row, 2), PQgetlength(result, row, 2)));
  }
}

// Sets values[placed.position(i)] for every entry i in [begin, end) whose
// place holds a row of its key in `result`; a row of another key at a place
// sets nothing (the key is looked up after). Rows come in page order, so the
// next place is tried first. Places found stay as they were remembered.
void TakePlacedRows(const PGresult* result, const PlacedKeys& placed, const std::vector<uint64_t>& keys, size_t begin,
                    size_t end, std::vector<ByteView>& values) {
  const int rows = PQntuples(result);
  if (PQnfields(result) != 3) throw std::runtime_error("Batch get failed: the server answered another layout");
  size_t hint = begin;
  for (int row = 0; row < rows; ++row) {
    const uint64_t place = RowPlaces::FromTid(PQgetvalue(result, row, 2), PQgetlength(result, row, 2));
    const auto [first, last] = placed.At(place, begin, end, hint);
    if (first == last) continue;
    hint = last;
    const uint64_t key = ParseKey(PQgetvalue(result, row, 0), PQgetlength(result, row, 0));
    const ByteView value(reinterpret_cast<const uint8_t*>(PQgetvalue(result, row, 1)),
                         static_cast<size_t>(PQgetlength(result, row, 1)));
    for (size_t i = first; i < last; ++i) {
      if (keys[placed.position(i)] == key) values[placed.position(i)] = value;
    }
  }
}

// The keys of `keys` whose value `values` lacks, and where they stand.
void Missing(const std::vector<uint64_t>& keys, const std::vector<ByteView>& values, std::vector<uint64_t>& missing,
             std::vector<size_t>& where) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (values[i].data == nullptr) {
      missing.push_back(keys[i]);
      where.push_back(i);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Writes

void PostgresKeystore::BatchPushItems(const std::vector<uint64_t>& keys, const Matrix<uint8_t>& rows) {
  EngineLogger().Info("Pushing " + std::to_string(keys.size()) + " items to Postgres");
  CheckFixedWidthBatch(keys, rows, item_size_);
  DedupRows dedup(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    dedup.Add(keys[i], item_size_ == 0 ? nullptr : rows.Row(i), item_size_);
  }
  PushRows(dedup.rows());
}

void PostgresKeystore::BatchPushVariable(const std::vector<uint64_t>& keys,
                                         const std::vector<std::vector<uint8_t>>& values) {
  PushVariable(keys, values, /*stored=*/false);
}

void PostgresKeystore::BatchReplaceVariable(const std::vector<uint64_t>& keys,
                                            const std::vector<std::vector<uint8_t>>& values) {
  PushVariable(keys, values, /*stored=*/true);
}

void PostgresKeystore::PushVariable(const std::vector<uint64_t>& keys, const std::vector<std::vector<uint8_t>>& values,
                                    bool stored) {
  EngineLogger().Info("Pushing " + std::to_string(keys.size()) + " items to Postgres");
  RefuseEmptyKeys(keys);
  if (values.size() != keys.size()) {
    EngineLogger().Error("Mismatch between number of keys and values");
    throw std::invalid_argument("Mismatch between number of keys and values");
  }
  DedupRows dedup(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!values[i].empty()) dedup.Add(keys[i], values[i].data(), values[i].size());
  }
  PushRows(dedup.rows(), stored);
}

void PostgresKeystore::PushRows(const std::vector<PushRow>& rows, bool stored) {
  const Deadline deadline = BeginCall();
  ReadyForWrites(deadline);
  // Rows the caller knows stored would fail the COPY at once: they go
  // through the upserts, which a COPY that fails ends in anyway.
  RunTransactionStep(stored ? "BEGIN;" : "BEGIN; SAVEPOINT new_rows;", deadline, "starting the push transaction",
                     "Postgres BEGIN transaction error: ");
  const auto roll_back = [&] {
    // A connection closed after a late answer took the transaction with it.
    if (!session_->closed()) {
      try {
        session_->Exec("ROLLBACK", session_->CallDeadline(), "rolling the push transaction back");
      } catch (const std::runtime_error&) {
      }
    }
    EngineLogger().Error(kRollbackText);
  };
  try {
    if (stored) {
      UpsertRows(rows, deadline);
    } else if (!rows.empty() && !CopyNewRows(rows, deadline)) {
      RunTransactionStep("ROLLBACK TO SAVEPOINT new_rows;", deadline, "writing a batch of items",
                         "Postgres query execution failed: ");
      UpsertRows(rows, deadline);
    }
    RunTransactionStep("COMMIT", deadline, "committing the push transaction", "Postgres COMMIT transaction error: ");
  } catch (const SharedTableError& e) {
    roll_back();
    throw SharedTableError(e.what());
  } catch (const PgTransportError& e) {
    // A late or lost server is told as such; a refused statement was logged above.
    roll_back();
    throw PgTransportError(std::string(kRollbackText) + ": " + e.what());
  } catch (const std::exception&) {
    roll_back();
    throw std::runtime_error(kRollbackText);
  }
  EngineLogger().Info("Items successfully pushed to Postgres");
}

bool PostgresKeystore::CopyNewRows(const std::vector<PushRow>& rows, const Deadline& deadline) {
  constexpr const char* kStep = "writing a batch of items";
  PgResult refused = session_->StartCopy(copy_text_, deadline, kStep);
  if (refused) LogAndThrow("Postgres query execution failed: " + session_->ErrorText());
  std::string piece;
  piece.reserve(kCopyPieceBytes + 64);
  AppendCopyHeader(piece);
  for (const PushRow& row : rows) {
    AppendCopyRow(piece, row.key, row.data, row.size, hashed_index_name_);
    if (piece.size() >= kCopyPieceBytes) {
      session_->PutCopyData(piece, deadline, kStep);
      piece.clear();
    }
  }
  AppendCopyTrailer(piece);
  session_->PutCopyData(piece, deadline, kStep);
  PgResult result = session_->EndCopy(deadline, kStep);
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    if (state != nullptr && std::strcmp(state, kUniqueViolation) == 0) return false;
    LogAndThrow("Postgres query execution failed: " + session_->ErrorText());
  }
  if (std::strtoull(PQcmdTuples(result.get()), nullptr, 10) != rows.size()) {
    LogAndThrow("Postgres query execution failed: the server stored another number of rows than were sent");
  }
  return true;
}

void PostgresKeystore::UpsertRows(const std::vector<PushRow>& rows, const Deadline& deadline) {
  // Rewritten rows move: their places would only send the next read to
  // look them up twice.
  places_.Clear();
  BinaryArray keys;
  BinaryArray values;
  for (size_t start = 0; start < rows.size();) {
    size_t end = start;
    size_t bytes = 0;
    while (end < rows.size() && end - start < kRowsPerStatement &&
           (end == start || bytes + rows[end].size <= kValueBytesPerStatement)) {
      bytes += rows[end].size;
      ++end;
    }
    keys.Start(BinaryArray::kText, end - start, (end - start) * BinaryArray::kMaxKeyDigits);
    values.Start(BinaryArray::kBytea, end - start, bytes);
    for (size_t i = start; i < end; ++i) {
      keys.AppendKey(rows[i].key);
      values.Append(rows[i].data, rows[i].size);
    }
    ExecuteBatchStatement(keys, values, end - start, deadline);
    start = end;
  }
}

void PostgresKeystore::RunTransactionStep(const char* text, const Deadline& deadline, const char* step,
                                          const char* failure) {
  PgResult result = session_->Exec(text, deadline, step);
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) LogAndThrow(failure + session_->ErrorText());
}

void PostgresKeystore::ExecuteBatchStatement(const BinaryArray& keys, const BinaryArray& values, size_t rows,
                                             const Deadline& deadline) {
  const char* parameters[] = {keys.bytes().data(), values.bytes().data()};
  const int lengths[] = {static_cast<int>(keys.bytes().size()), static_cast<int>(values.bytes().size())};
  const int formats[] = {1, 1};
  PgResult result =
      session_->ExecPrepared(kBatchUpsertName, deadline, "writing a batch of items", {2, parameters, lengths, formats});
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    LogAndThrow("Postgres query execution failed: " + session_->ErrorText());
  }
  // A row held by another partition is left alone and not counted.
  if (std::strtoull(PQcmdTuples(result.get()), nullptr, 10) != rows) {
    try {
      FailSharedTable();
    } catch (const std::runtime_error& e) {
      throw SharedTableError(e.what());
    }
  }
}

void PostgresKeystore::PushItem(uint64_t key, const std::vector<uint8_t>& value) {
  const std::string key_text = std::to_string(key);
  EngineLogger().Info("Postgres push_item key: " + key_text);
  const std::string text = insert_head_ + "($1, $2, $3)" + insert_tail_;
  const char* values[] = {key_text.c_str(), value.empty() ? kEmptyValue : reinterpret_cast<const char*>(value.data()),
                          partition_text_.c_str()};
  const int lengths[] = {static_cast<int>(key_text.size()), static_cast<int>(value.size()),
                         static_cast<int>(partition_text_.size())};
  const int formats[] = {0, 1, 0};
  const Deadline deadline = BeginCall();
  ReadyForWrites(deadline);
  PgResult result = session_->Exec(text, deadline, "writing an item", {3, values, lengths, formats});
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    LogAndThrow("Postgres put_item error: " + session_->ErrorText());
  }
  if (std::strcmp(PQcmdTuples(result.get()), "1") != 0) FailSharedTable();
  EngineLogger().Info("Item successfully pushed to Postgres");
}

// ---------------------------------------------------------------------------
// Reads

std::vector<uint8_t> PostgresKeystore::GetItem(uint64_t key) {
  EngineLogger().Info("Getting item from Postgres");
  if (kind_ != BackingStoreKind::CONFIG) return GetItemPrepared(key);
  const std::string key_text = std::to_string(key);
  const std::string text = "SELECT value FROM " + table_name_ + " WHERE key = $1 AND index_name = $2;";
  const char* values[] = {key_text.c_str(), partition_text_.c_str()};
  const int lengths[] = {static_cast<int>(key_text.size()), static_cast<int>(partition_text_.size())};
  const int formats[] = {0, 0};
  std::vector<uint8_t> bytes;
  const Deadline deadline = BeginCall();
  PgResult result;
  if (!TableMissing(deadline)) {
    result = session_->Exec(text, deadline, "reading an item", {2, values, lengths, formats, 1});
    // A failed read must never look like an absent key: the engine would
    // start a fresh counter map and later write it over the stored one.
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      LogAndThrow("Postgres get_item error: " + session_->ErrorText());
    }
  }
  if (result && PQntuples(result.get()) > 0) {
    const auto* data = reinterpret_cast<const uint8_t*>(PQgetvalue(result.get(), 0, 0));
    bytes.assign(data, data + PQgetlength(result.get(), 0, 0));
  }
  EngineLogger().Info("Item successfully retrieved from Postgres");
  return bytes;
}

std::vector<uint8_t> PostgresKeystore::GetItemPrepared(uint64_t key) {
  // The prepared batch read of one key: no statement text to parse and plan.
  const KeyArrayParameter key_array(&key, 1);
  std::vector<uint8_t> bytes;
  const Deadline deadline = BeginCall();
  PgResult result;
  if (!TableMissing(deadline)) {
    result = session_->ExecPrepared(kBatchSelectName, deadline, "reading an item", key_array.Params(1));
    // A failed read must never look like an absent key: the engine would
    // start a fresh counter map and later write it over the stored one.
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      LogAndThrow("Postgres get_item error: " + session_->ErrorText());
    }
    if (PQnfields(result.get()) != 3) throw std::runtime_error("Postgres get_item error: the server answered another layout");
  }
  if (result && PQntuples(result.get()) > 0) {
    const auto* data = reinterpret_cast<const uint8_t*>(PQgetvalue(result.get(), 0, 1));
    bytes.assign(data, data + PQgetlength(result.get(), 0, 1));
  }
  EngineLogger().Info("Item successfully retrieved from Postgres");
  return bytes;
}

bool PostgresKeystore::AllPlaced(const std::vector<uint64_t>& keys) const {
  if (!by_places_) return false;
  for (const uint64_t key : keys) {
    if (places_.Find(key) == RowPlaces::kNone) return false;
  }
  return true;
}

size_t PostgresKeystore::ReadParts(size_t keys) {
  const size_t wanted = keys / kKeysPerReadPart;
  return wanted > 1 ? 1 + read_pool_->Ready(wanted - 1) : 1;
}

void PostgresKeystore::ReadValues(const std::vector<uint64_t>& keys, std::vector<PgResult>& results,
                                  std::vector<ByteView>& values) {
  values.assign(keys.size(), ByteView());
  results.clear();
  const Deadline deadline = BeginCall();
  if (TableMissing(deadline)) return;
  // A small read is one lookup statement on the session unless every key
  // has a place: a read by places needs a second statement for a key
  // without one (an absent key). The few keys of the smallest reads are
  // looked up at once: their descents cost the server less than the second
  // statement that a row rewritten since it was read (the counter map,
  // after every write) would take.
  if (keys.size() <= kLookUpKeys || (keys.size() <= kSmallReadKeys && !AllPlaced(keys))) {
    ReadByKeys(TextOrderedKeys(keys), 1, deadline, results, values);
    return;
  }
  if (!ReadByPlaces(keys, deadline, results, values)) {
    ReadUnplaced(TextOrderedKeys(keys), keys, deadline, results, values);
    return;
  }
  // Keys without a place, and those whose row is no longer at its place.
  LookUpMissing(keys, deadline, results, values, /*may_scan=*/true);
}

void PostgresKeystore::ReadUnplaced(const TextOrderedKeys& ordered, const std::vector<uint64_t>& keys,
                                    const Deadline& deadline, std::vector<PgResult>& results,
                                    std::vector<ByteView>& values) {
  const size_t parts = ReadParts(keys.size());
  const uint64_t pages = PagesWorthScanning(keys.size(), deadline);
  if (pages == 0) {
    ReadByKeys(ordered, parts, deadline, results, values);
    return;
  }
  ReadByScan(ordered, parts, pages, deadline, results, values);
  if (parts == 1) return;  // one statement saw the whole table at one moment
  // A row moved by a writer between the stretches' statements may have
  // been in none of them: what was not found is looked up.
  LookUpMissing(keys, deadline, results, values, /*may_scan=*/false);
}

void PostgresKeystore::LookUpMissing(const std::vector<uint64_t>& keys, const Deadline& deadline,
                                     std::vector<PgResult>& results, std::vector<ByteView>& values, bool may_scan) {
  std::vector<uint64_t> missing;
  std::vector<size_t> where;
  Missing(keys, values, missing, where);
  if (missing.empty()) return;
  std::vector<ByteView> found(missing.size());
  const TextOrderedKeys ordered(missing);
  if (may_scan) {
    ReadUnplaced(ordered, missing, deadline, results, found);
  } else {
    ReadByKeys(ordered, ReadParts(missing.size()), deadline, results, found);
  }
  for (size_t j = 0; j < missing.size(); ++j) values[where[j]] = found[j];
}

bool PostgresKeystore::ReadByPlaces(const std::vector<uint64_t>& keys, const Deadline& deadline,
                                    std::vector<PgResult>& results, std::vector<ByteView>& values) {
  if (!by_places_ || places_.size() == 0) return false;
  const PlacedKeys placed(keys, places_);
  if (placed.size() == 0) return false;
  // Part p fetches a stretch of the places in page order; the read asks
  // for connections as one of its size by keys would.
  const size_t parts = std::min(ReadParts(keys.size()), placed.places());
  const std::vector<size_t> bounds = placed.Split(parts);
  std::vector<BinaryArray> arrays(parts);
  std::vector<PgParams> params(parts);
  std::vector<const char*> texts(parts);
  std::vector<int> lengths(parts);
  static constexpr int kBinary = 1;
  for (size_t p = 0; p < parts; ++p) {
    placed.Tids(bounds[p], bounds[p + 1], arrays[p]);
    texts[p] = arrays[p].bytes().data();
    lengths[p] = static_cast<int>(arrays[p].bytes().size());
    params[p] = {1, &texts[p], &lengths[p], &kBinary, 1};
  }
  std::vector<PgResult> read =
      read_pool_->Run(*session_, kPlaceSelectName, params, deadline, "reading a batch of items", "Batch get failed: ");
  for (size_t p = 0; p < parts; ++p) TakePlacedRows(read[p].get(), placed, keys, bounds[p], bounds[p + 1], values);
  for (PgResult& result : read) results.push_back(std::move(result));
  return true;
}

uint64_t PostgresKeystore::PagesWorthScanning(size_t keys, const Deadline& deadline) {
  if (keys < kKeysPerReadPart || !(scan_keys_per_page_ < std::numeric_limits<double>::infinity())) return 0;
  const char* parameters[] = {table_name_.c_str()};
  const PgResult result = session_->Exec(kTablePagesText, deadline, "reading a batch of items", {1, parameters});
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) LogAndThrow("Batch get failed: " + session_->ErrorText());
  if (PQntuples(result.get()) != 1 || PQnfields(result.get()) != 1) {
    throw std::runtime_error("Batch get failed: the server answered another layout");
  }
  const uint64_t pages = ParseKey(PQgetvalue(result.get(), 0, 0), PQgetlength(result.get(), 0, 0));
  return static_cast<double>(keys) >= scan_keys_per_page_ * static_cast<double>(pages) ? std::max<uint64_t>(pages, 1)
                                                                                        : 0;
}

void PostgresKeystore::ReadByKeys(const TextOrderedKeys& ordered, size_t parts, const Deadline& deadline,
                                  std::vector<PgResult>& results, std::vector<ByteView>& values) {
  const size_t count = ordered.keys().size();
  // Part p reads the ordered keys [bounds[p], bounds[p + 1]): a stretch of
  // the index each.
  std::vector<size_t> bounds(parts + 1);
  for (size_t p = 0; p <= parts; ++p) bounds[p] = count * p / parts;
  std::vector<std::unique_ptr<KeyArrayParameter>> arrays(parts);
  std::vector<PgParams> params(parts);
  for (size_t p = 0; p < parts; ++p) {
    arrays[p] = std::make_unique<KeyArrayParameter>(ordered.keys().data() + bounds[p], bounds[p + 1] - bounds[p]);
    params[p] = arrays[p]->Params(1);
  }
  std::vector<PgResult> read =
      read_pool_->Run(*session_, kBatchSelectName, params, deadline, "reading a batch of items", "Batch get failed: ");
  // The server answers in its own order (most often the index's, which
  // the hint follows); a key asked twice finds one row.
  for (size_t p = 0; p < parts; ++p) TakeRows(read[p].get(), ordered, bounds[p], bounds[p + 1], values, places_);
  for (PgResult& result : read) results.push_back(std::move(result));
}

void PostgresKeystore::ReadByScan(const TextOrderedKeys& ordered, size_t parts, uint64_t pages,
                                  const Deadline& deadline, std::vector<PgResult>& results,
                                  std::vector<ByteView>& values) {
  const size_t count = ordered.keys().size();
  const std::string bitmap = KeySuffixBitmap(ordered.keys());
  // Stretch p scans pages [pages * p / parts, pages * (p + 1) / parts); the
  // last one every page from its first on, pages added since included.
  std::vector<std::unique_ptr<ScanStretch>> stretches(parts);
  std::vector<PgParams> params(parts);
  for (size_t p = 0; p < parts; ++p) {
    stretches[p] =
        std::make_unique<ScanStretch>(pages * p / parts, pages * (p + 1) / parts, p + 1 == parts, bitmap);
    params[p] = stretches[p]->Params();
  }
  std::vector<PgResult> read =
      read_pool_->Run(*session_, kScanSelectName, params, deadline, "reading a batch of items", "Batch get failed: ");
  // Rows come in the table's order; a key not asked is dropped.
  for (size_t p = 0; p < parts; ++p) TakeRows(read[p].get(), ordered, 0, count, values, places_);
  for (PgResult& result : read) results.push_back(std::move(result));
}

Matrix<uint8_t> PostgresKeystore::BatchGetItems(const std::vector<uint64_t>& keys) {
  auto& log = EngineLogger();
  log.Info("Getting " + std::to_string(keys.size()) + " items from Postgres");
  if (keys.empty()) {
    log.Warning("No keys provided for batch retrieval");
    return Matrix<uint8_t>();
  }
  std::vector<PgResult> results;
  std::vector<ByteView> values;
  ReadValues(keys, results, values);
  // A longer stored value is cut to the item size, a shorter one padded with
  // zero bytes; an absent key is a zero row.
  std::vector<uint8_t> buffer(keys.size() * item_size_, 0);
  for (size_t i = 0; i < keys.size(); ++i) {
    const size_t length = std::min<size_t>(values[i].size, item_size_);
    if (length != 0) std::memcpy(buffer.data() + i * item_size_, values[i].data, length);
  }
  results.clear();
  Matrix<uint8_t> rows(std::move(buffer), item_size_);
  log.Info("Items successfully retrieved from Postgres");
  return rows;
}

std::vector<std::vector<uint8_t>> PostgresKeystore::BatchGetVariable(const std::vector<uint64_t>& keys) {
  auto& log = EngineLogger();
  log.Info("Getting " + std::to_string(keys.size()) + " items from Postgres");
  if (keys.empty()) {
    log.Warning("No keys provided for batch retrieval");
    return {};
  }
  std::vector<PgResult> results;
  std::vector<ByteView> found;
  ReadValues(keys, results, found);
  std::vector<std::vector<uint8_t>> values(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (found[i].size != 0) values[i].assign(found[i].data, found[i].data + found[i].size);
  }
  log.Info("Items successfully retrieved from Postgres");
  return values;
}

void PostgresKeystore::BatchGetVariableInto(const std::vector<uint64_t>& keys, std::vector<uint8_t>& bytes,
                                            std::vector<uint64_t>& offsets) {
  bytes.clear();
  offsets.assign(1, 0);
  if (keys.empty()) return;
  auto& log = EngineLogger();
  log.Info("Getting " + std::to_string(keys.size()) + " items from Postgres");
  std::vector<PgResult> results;
  std::vector<ByteView> found;
  ReadValues(keys, results, found);
  offsets.resize(keys.size() + 1);
  for (size_t i = 0; i < keys.size(); ++i) offsets[i + 1] = offsets[i] + found[i].size;
  bytes.resize(offsets.back());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (found[i].size != 0) std::memcpy(bytes.data() + offsets[i], found[i].data, found[i].size);
  }
  log.Info("Items successfully retrieved from Postgres");
}

// ---------------------------------------------------------------------------
// Deletions

void PostgresKeystore::DeleteItem(uint64_t key) {
  const std::string key_text = std::to_string(key);
  EngineLogger().Info("Deleting item from Postgres with key: " + key_text);
  const std::string text =
      "DELETE FROM " + table_name_ + " WHERE key = '" + key_text + "' AND index_name = " + partition_text_ + ";";
  const Deadline deadline = BeginCall();
  if (!TableMissing(deadline)) {
    PgResult result = session_->Exec(text, deadline, "deleting an item");
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) LogAndThrow("Delete Failed: " + session_->ErrorText());
  }
  EngineLogger().Info("Item successfully deleted from Postgres");
}

void PostgresKeystore::BatchDeleteItems(const std::vector<uint64_t>& keys) {
  EngineLogger().Info("Deleting " + std::to_string(keys.size()) + " items from Postgres");
  if (keys.empty()) return;
  const std::string text =
      "DELETE FROM " + table_name_ + " WHERE key = ANY($1::text[]) AND index_name = " + partition_text_ + ";";
  const KeyArrayParameter key_array(keys);
  const Deadline deadline = BeginCall();
  if (!TableMissing(deadline)) {
    PgResult result = session_->Exec(text, deadline, "deleting a batch of items", key_array.Params());
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      LogAndThrow("Batch delete failed: " + session_->ErrorText());
    }
  }
  EngineLogger().Info("Items successfully deleted from Postgres");
}

}  // namespace tavrel_encrypted_index::internal::backing_store
