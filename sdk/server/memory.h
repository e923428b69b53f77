// Memory a long-running server gives back to the system after large requests.
//
// Answering one large request (a parse tree of a 2 MB file, an answer of several megabytes)
// allocates tens of megabytes that are all freed once the answer is sent. glibc's allocator keeps
// freed memory for reuse: after a large mapped block is freed it raises its mapping threshold, so
// that later large blocks come from the heap, and freed heap pages below the top of a heap stay
// resident. A server that answered one large request would then keep its peak size for ever.
//
// `BoundRetainedMemory` fixes the thresholds once at start-up: every block of 128 KiB or more is
// mapped on its own and unmapped when freed. `ReleaseFreeMemory` hands the free pages of every
// allocator arena back; it walks the arenas, so a server calls it after large requests only.
#pragma once

#include <cstddef>

namespace quorle::server {

// The size from which a request or an answer counts as large.
inline constexpr size_t kLargeMessage = 1 << 20;

// Call once, first thing in main, before other threads exist.
void BoundRetainedMemory();

// Returns the free memory of every arena to the system. Safe from any thread.
void ReleaseFreeMemory();

}  // namespace quorle::server
