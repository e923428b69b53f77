// Shared by the static probe programs that the container tests run as drivers.
#pragma once

#include <stdio.h>
#include <string.h>

namespace quorle::runtime::testing {

// Prints the process's capability sets (the "Cap..." lines of /proc/self/status) on standard
// output; returns the probe's exit status (2 when the file cannot be read).
inline int PrintCaps() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 2;
  char line[256];
  while (fgets(line, sizeof(line), f)) {
    if (strncmp(line, "Cap", 3) == 0) fputs(line, stdout);
  }
  fclose(f);
  return 0;
}

}  // namespace quorle::runtime::testing
