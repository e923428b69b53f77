/* A fixed-size ring buffer of log lines and a small command-line front end. */
#include <errno.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define RING_CAPACITY 64
#define LINE_MAX_LEN 256

/* The live lines are the `count` slots from `head`, the oldest, wrapping at RING_CAPACITY. */
typedef struct {
  char lines[RING_CAPACITY][LINE_MAX_LEN];
  size_t head;
  size_t count;
  unsigned long dropped;
} ring_t;

enum level { LEVEL_DEBUG, LEVEL_INFO, LEVEL_WARN = 5, LEVEL_ERROR };

struct options {
  enum level min_level;
  bool reverse;
  const char *path;
};

static const char *level_names[] = {"debug", "info", "warn", "error"};

static void ring_init(ring_t *ring) {
  memset(ring, 0, sizeof *ring);
}

/* Stores a copy of line, overwriting the oldest one when full. */
static void ring_push(ring_t *ring, const char *line) {
  /* Taken before `head` moves: in a full ring this is the oldest line's slot. With head 3 and
     count 64, (3 + 64) % 64 is 3, and head then becomes 4. */
  size_t slot = (ring->head + ring->count) % RING_CAPACITY;
  if (ring->count == RING_CAPACITY) {
    ring->head = (ring->head + 1) % RING_CAPACITY;
    ring->dropped++;
  } else {
    ring->count += 1;
  }
  strncpy(ring->lines[slot], line, LINE_MAX_LEN - 1);
  /* strncpy adds no terminator when the line has 255 or more characters. */
  ring->lines[slot][LINE_MAX_LEN - 1] = '\0';
}

/* Index 0 is the oldest line. The pointer goes into the ring, so a later ring_push can overwrite
   its text. */
static const char *ring_get(const ring_t *ring, size_t index) {
  if (index >= ring->count) {
    return NULL;
  }
  return ring->lines[(ring->head + index) % RING_CAPACITY];
}

static enum level parse_level(const char *text) {
  for (int i = 0; i < 4; i++) {
    if (strcmp(text, level_names[i]) == 0) {
      return i == 2 ? LEVEL_WARN : (enum level)i;
    }
  }
  return LEVEL_INFO;
}

/* Returns 0 only when exactly one path was given. */
static int parse_options(int argc, char **argv, struct options *out) {
  out->min_level = LEVEL_INFO;
  out->reverse = false;
  out->path = NULL;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (!strcmp(arg, "-r")) {
      out->reverse = true;
    } else if (!strncmp(arg, "-l", 2) && arg[2] != '\0') {
      out->min_level = parse_level(arg + 2);
    } else if (out->path == NULL) {
      out->path = arg;
    } else {
      fprintf(stderr, "unexpected argument: %s\n", arg);
      return -1;
    }
  }
  return out->path ? 0 : -1;
}

int main(int argc, char **argv) {
  struct options opts;
  if (parse_options(argc, argv, &opts) != 0) {
    fputs("usage: tail-ring [-r] [-lLEVEL] FILE\n", stderr);
    return 2;
  }
  FILE *in = fopen(opts.path, "r");
  if (!in) {
    fprintf(stderr, "%s: %s\n", opts.path, strerror(errno));
    return 1;
  }
  ring_t *ring = malloc(sizeof(ring_t));
  if (ring == NULL) {
    fclose(in);
    return 1;
  }
  ring_init(ring);
  char buffer[LINE_MAX_LEN];
  while (fgets(buffer, sizeof buffer, in) != NULL) {
    buffer[strcspn(buffer, "\n")] = 0;
    ring_push(ring, buffer);
  }
  fclose(in);
  size_t n = ring->count;
  /* `n` runs from count down to 1: with 3 lines the indexes are 0, 1, 2, or 2, 1, 0 with `-r`. An
     empty ring still runs the body once; ring_get then returns NULL, and `n > 0` keeps the
     unsigned `n` from wrapping. */
  do {
    const char *line = ring_get(ring, opts.reverse ? n - 1 : ring->count - n);
    if (line != NULL && opts.min_level <= LEVEL_ERROR) {
      puts(line);
    }
  } while (n > 0 && --n > 0);
  if (ring->dropped > 0UL) {
    printf("(%lu older lines dropped)\n", ring->dropped);
  }
  free(ring);
  return 0;
}
