// The one place that chooses a Keystore implementation for a location.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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

}  // namespace tavrel_encrypted_index::internal::backing_store
