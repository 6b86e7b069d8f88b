// The names of an index's entries in a CONFIG store: its engine parameters
// (".ixp"), its serialized form (".ixb") and, from the start of a deletion
// of the whole index until its end, the deletion marker (".ixd"). A CONFIG
// store's DeleteIndex removes exactly these three, at once.
#pragma once

#include <array>
#include <string>

namespace tavrel_encrypted_index::internal::backing_store {

inline constexpr const char* kDeletionMarkerSuffix = ".ixd";

inline std::array<std::string, 3> ConfigEntryNames(const std::string& index_name) {
  return {index_name + ".ixp", index_name + ".ixb", index_name + kDeletionMarkerSuffix};
}

}  // namespace tavrel_encrypted_index::internal::backing_store
