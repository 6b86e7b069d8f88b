// PostgresKeystore::BatchHasValues: which keys hold a value, read as the
// positions of the asked keys whose rows have bytes, so that no value
// leaves the server.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logger.h"
#include "stores/postgres/postgres_keystore.h"

namespace tavrel_encrypted_index::internal::backing_store {

using tavrel::LogAndThrow;

namespace {

// Keys asked per statement: each statement's key array and answer stay a
// few hundred kilobytes.
constexpr size_t kKeysPerPresenceCheck = 32768;

// A BIGINT of a binary result: 8 bytes, most significant first.
uint64_t BigEndian64(const char* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | static_cast<uint8_t>(bytes[i]);
  return value;
}

}  // namespace

void PostgresKeystore::BatchHasValues(const std::vector<uint64_t>& keys, std::vector<uint8_t>& present) {
  present.clear();
  if (keys.empty()) return;
  // Position i (counted from 1) of the key array, for each asked key whose
  // row in this partition holds at least one byte. octet_length reads a
  // stored value's size without fetching the value itself.
  const std::string text = "SELECT k.i FROM unnest(CAST((SELECT $1::text[]) AS text[])) WITH ORDINALITY AS k(key, i) "
                           "JOIN " + table_name_ + " AS t ON t.key = k.key WHERE t.index_name = " + partition_text_ +
                           " AND octet_length(t.value) > 0;";
  std::vector<uint8_t> found(keys.size(), 0);
  const Deadline deadline = BeginCall();
  if (!TableMissing(deadline)) {
    for (size_t first = 0; first < keys.size(); first += kKeysPerPresenceCheck) {
      const size_t count = std::min(kKeysPerPresenceCheck, keys.size() - first);
      const KeyArrayParameter key_array(keys.data() + first, count);
      const PgResult result = session_->Exec(text, deadline, "checking which items are stored", key_array.Params(1));
      if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        LogAndThrow("Batch presence check failed: " + session_->ErrorText());
      }
      if (PQnfields(result.get()) != 1) {
        throw std::runtime_error("Batch presence check failed: the server answered another layout");
      }
      for (int row = 0; row < PQntuples(result.get()); ++row) {
        const uint64_t position = PQgetlength(result.get(), row, 0) == 8
                                      ? BigEndian64(PQgetvalue(result.get(), row, 0))
                                      : 0;
        if (position == 0 || position > count) {
          throw std::runtime_error("Batch presence check failed: the server answered a position out of range");
        }
        found[first + position - 1] = 1;
      }
    }
  }
  present.swap(found);
}

}  // namespace tavrel_encrypted_index::internal::backing_store
