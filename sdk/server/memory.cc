/*
 * Fixes glibc's mmap and trim thresholds, which also stops their automatic adjustment.
 */
#include "sdk/server/memory.h"

#include <malloc.h>

namespace quorle::server {

void ReuseFreeMemory() {
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

void ReleaseFreeMemory() { malloc_trim(0); }

}  // namespace quorle::server
