#ifndef BUFFER_H
#define BUFFER_H

#include <stddef.h>
#include <stdint.h>

typedef struct {
  uint8_t *data;
  size_t len;
  size_t cap;
} buffer_t;

/* Appends n bytes; returns 0 on success, -1 when out of memory. */
int buffer_append(buffer_t *b, const void *src, size_t n);
void buffer_free(buffer_t *b);

#define BUFFER_INIT \
  { NULL, 0, 0 }

static inline size_t buffer_len(const buffer_t *b) { return b->len; }

#endif /* BUFFER_H */
