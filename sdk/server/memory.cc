#include "sdk/server/memory.h"

#include <malloc.h>

namespace quorle::server {

void BoundRetainedMemory() {
  // Setting either value also turns off glibc's moving of both thresholds.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

void ReuseFreeMemory() {
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

void ReleaseFreeMemory() { malloc_trim(0); }

}  // namespace quorle::server
