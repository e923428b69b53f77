/*
 * Sets two process-wide glibc malloc thresholds through mallopt.
 */
#include "cli/quorle/memory.h"

#include <malloc.h>

namespace quorle::cli {

void KeepFreedMemory() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

}  // namespace quorle::cli
