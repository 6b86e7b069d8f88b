// The one place that chooses among the store kinds by location: it builds
// a location's store, lists the indexes a location keeps and says where a
// location is for log lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/db_config.h"
#include "stores/keystore.h"

namespace tavrel_encrypted_index::internal::backing_store {

// Builds the store of one location and kind; its partition id is
// PartitionId(index_hash, kind). The caller takes ownership.
//
// Every std::exception met while building a store for MEMORY, REDIS,
// POSTGRES or NONE is logged at CRITICAL as "Failed to create backing store: "
// + text and rethrown carrying the text alone: as std::invalid_argument when it
// was one (a location set up wrongly: no table name, a malformed connection
// string), else as std::runtime_error. A
// location outside the enumeration is logged at CRITICAL and refused with
// std::invalid_argument "Invalid location for backing store".
std::unique_ptr<Keystore> CreateBackingStore(const tavrel::DBConfig& config, const std::string& index_name,
                                             const uint64_t& index_hash, const int& kind);

// How an engine obtains its stores: CreateBackingStore in production; tests
// pass their own to build engines over instrumented stores.
using StoreFactory = std::function<std::unique_ptr<Keystore>(
    const tavrel::DBConfig& config, const std::string& index_name, const uint64_t& index_hash, const int& kind)>;

// The names of the indexes kept where a client's locations say. An index
// kept in PostgreSQL lists from the config table (the config location's
// table name), whatever the config location's kind; otherwise the config
// location's store lists: none in memory. A config location that names no
// store is std::invalid_argument. Store failures throw as the listing
// store's reads do.
std::vector<std::string> ListIndexes(const tavrel::DBConfig& index_location, const tavrel::DBConfig& config_location);

// Refuses, before anything is sent to a server, locations that cannot keep
// an index together: a PostgreSQL config location sharing its table with
// the PostgreSQL index or items location (std::invalid_argument "The config
// location needs a table of its own: ..."; see RefuseSharedConfigTable).
void CheckLocations(const tavrel::DBConfig& config_location, const tavrel::DBConfig& index_location,
                    const tavrel::DBConfig& items_location);

// Where a location is, for a log line; never credentials: "Memory" without
// a connection string, else host, port and database as the store kind
// reads them, else the connection string with its credentials masked.
std::string LocationText(const tavrel::DBConfig& config);

}  // namespace tavrel_encrypted_index::internal::backing_store
