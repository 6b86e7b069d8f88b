// Looking up many keys at once through a reader that threads may share.
#pragma once

#include <cstdint>

#include "base/byte_view.h"
#include "stores/keystore.h"

namespace tavrel {

// views[i] of keys[i] for i in [0, n) through a reader that threads may
// share, on the team the lookups are worth (bench/run.sh train-steps).
void ViewShared(const backing_store::SharedReader& reader, const uint64_t* keys, uint64_t n, ByteView* views);

}  // namespace tavrel
