// The one byte view (base/byte_view.h) as the stores' namespace sees it.
#pragma once

#include "base/byte_view.h"

namespace tavrel_encrypted_index::internal::backing_store {

using tavrel::ByteView;

}  // namespace tavrel_encrypted_index::internal::backing_store

namespace tavrel {
namespace backing_store = tavrel_encrypted_index::internal::backing_store;
}  // namespace tavrel
