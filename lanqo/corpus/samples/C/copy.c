/*
 * Copies one descriptor to another until end of input.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

int copy_fd(int in, int out) {
  char buf[4096];
  ssize_t n;
  while ((n = read(in, buf, sizeof buf)) > 0) {
    char *p = buf;
    /* write may accept only part of the block, so the loop continues with the rest. */
    while (n > 0) {
      ssize_t w = write(out, p, (size_t)n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      p += w;
      n -= w;
    }
  }
  return n < 0 ? -1 : 0;
}
