// The one byte view as the stores' namespace sees it; StoredBytes is its
// older name, kept until the last store files that spell it move over.
#pragma once

#include "base/byte_view.h"

namespace tavrel_encrypted_index::internal::backing_store {

using tavrel::ByteView;
using StoredBytes = tavrel::ByteView;

}  // namespace tavrel_encrypted_index::internal::backing_store

namespace tavrel {
namespace backing_store = tavrel_encrypted_index::internal::backing_store;
}  // namespace tavrel
