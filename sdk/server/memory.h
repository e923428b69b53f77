// Memory a long-running server gives back to the system after large requests.
//
// Answering one large request (a parse tree of a 2 MB file, an answer of several megabytes)
// allocates tens of megabytes that are all freed once the answer is sent. glibc's allocator keeps
// freed memory for reuse: after a large mapped block is freed it raises its mapping threshold, so
// that later large blocks come from the heap, and freed heap pages below the top of a heap stay
// resident. A server that answered one large request would then keep its peak size for ever.
//
// A server that can tell when a request's memory is freed (a driver once it has answered, quorled
// once gRPC is done with a relayed call) chooses `ReuseFreeMemory` at start-up and calls
// `ReleaseFreeMemory` after each large request: blocks below 8 MiB come from the heap and the
// memory of an ordinary request is kept for the next one, which then finds its pages already
// resident (faulting in fresh pages for every request costs more than the parse of a mid-sized
// file, and more than quorled's own work on it). What a request below `kLargeMessage` leaves free
// is bounded by what such a request uses, a few tens of megabytes at most; after a larger one,
// everything free goes back.
#pragma once

#include <cstddef>

namespace quorle::server {

// The size from which a request or an answer counts as large.
inline constexpr size_t kLargeMessage = 4 << 20;

// Call once, first thing in main, before other threads exist.
void ReuseFreeMemory();

// Returns the free memory of every arena to the system. Safe from any thread; it walks the arenas,
// so a server calls it after large requests only.
void ReleaseFreeMemory();

}  // namespace quorle::server
