// Handing memory the allocator holds free back to the system.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavrel {

// After a step whose temporaries (products per worker, tables of keys) are
// freed: the C library keeps freed blocks in each thread's arena, so the
// next step's temporaries would add to them instead of reusing their pages,
// and the process's peak grows from step to step. A few milliseconds on a
// heap of a few hundred MiB. Only advice: elsewhere it does nothing.
inline void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tavrel
