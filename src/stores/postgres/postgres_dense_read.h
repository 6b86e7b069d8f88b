// A read of many keys of an item table by a scan of the table's pages
// instead of one index descent per key. The server pays a descent per
// looked-up key (a walk of the key index, comparing texts under the
// column's collation) but only a few cheap checks per row it scans; when the
// wanted keys are a large share of the table's rows, scanning all of them
// costs it less. The stretches of pages split over the store's connections
// like a split read's key stretches.
//
// The scan returns the rows of the store's partition whose key's last
// kSuffixDigits decimal digits are marked in a bitmap of the wanted keys,
// so few rows that are not wanted travel; the client keeps only rows whose
// key it asked for (postgres_key_order.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stores/postgres/postgres_session.h"

namespace tavrel_encrypted_index::internal::backing_store {

// A read scans when it wants at least this many keys per page of the table.
// Looking up a small value costs the server less than looking up a record,
// while a page costs a scan about the same either way: records gain from a
// scan at fewer keys per page than label entries do, and below this bound
// label entries would lose (bench/run.sh postgres-reads: per-key cost of
// both forms over shares of the table, with and without old row versions).
inline constexpr double kScanKeysPerPage = 6.0;

// The scan of pages [$1, $2) (tids) for rows of partition `partition_text`
// whose key suffix is marked in the bitmap $3.
std::string ScanStatementText(const std::string& table_name, const std::string& partition_text);

// The statement that gives the table's size in pages ($1: the table name).
inline constexpr const char* kTablePagesText =
    "SELECT pg_relation_size($1::regclass) / current_setting('block_size')::bigint;";

// The parameters of one stretch of a scan: pages [first, last), every page
// from `first` on when `to_end`, and the key bitmap (kept elsewhere, alive
// while the statement runs).
class ScanStretch {
 public:
  ScanStretch(uint64_t first, uint64_t last, bool to_end, const std::string& bitmap);
  ScanStretch(const ScanStretch&) = delete;
  ScanStretch& operator=(const ScanStretch&) = delete;
  // Valid while this object and the bitmap live; results in binary.
  PgParams Params() const { return {3, values_, lengths_, kFormats, 1}; }

 private:
  static constexpr int kFormats[3] = {0, 0, 1};
  std::string first_;
  std::string last_;
  const char* values_[3];
  int lengths_[3];
};

// The bitmap of the wanted keys' suffixes: bit (key mod 10^kSuffixDigits),
// least significant bit of each byte first, as the server's get_bit reads it.
inline constexpr int kSuffixDigits = 6;
std::string KeySuffixBitmap(const std::vector<uint64_t>& keys);

}  // namespace tavrel_encrypted_index::internal::backing_store
