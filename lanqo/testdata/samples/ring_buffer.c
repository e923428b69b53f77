/*
 * A fixed-size ring buffer of bytes, used to keep the tail of a child
 * process's output for error messages.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define RING_MIN_CAPACITY 64u
#define RING_MAX_CAPACITY (1u << 24)

struct ring {
	uint8_t *data;
	size_t capacity;
	size_t head; /* next byte to write */
	size_t used; /* bytes held, at most capacity */
};

static size_t round_up_pow2(size_t n)
{
	size_t p = 1;
	while (p < n)
		p <<= 1;
	return p;
}

int ring_init(struct ring *r, size_t capacity)
{
	if (capacity < RING_MIN_CAPACITY)
		capacity = RING_MIN_CAPACITY;
	if (capacity > RING_MAX_CAPACITY)
		return -EINVAL;
	capacity = round_up_pow2(capacity);
	r->data = calloc(capacity, 1);
	if (r->data == NULL)
		return -ENOMEM;
	r->capacity = capacity;
	r->head = 0;
	r->used = 0;
	return 0;
}

void ring_free(struct ring *r)
{
	free(r->data);
	memset(r, 0, sizeof(*r));
}

/* Appends n bytes, dropping the oldest ones when the buffer is full. */
void ring_write(struct ring *r, const void *buf, size_t n)
{
	const uint8_t *p = buf;
	size_t mask = r->capacity - 1;

	if (n >= r->capacity) {
		p += n - r->capacity;
		n = r->capacity;
	}
	for (size_t i = 0; i < n; i++)
		r->data[(r->head + i) & mask] = p[i];
	r->head = (r->head + n) & mask;
	r->used = r->used + n > r->capacity ? r->capacity : r->used + n;
}

/* Copies the held bytes, oldest first, into out; returns how many. */
size_t ring_read(const struct ring *r, void *out, size_t max)
{
	uint8_t *o = out;
	size_t mask = r->capacity - 1;
	size_t start = (r->head - r->used) & mask;
	size_t n = r->used < max ? r->used : max;

	for (size_t i = 0; i < n; i++)
		o[i] = r->data[(start + i) & mask];
	return n;
}

static int check(int cond, const char *what)
{
	if (!cond) {
		fprintf(stderr, "FAIL: %s\n", what);
		return 1;
	}
	return 0;
}

int main(int argc, char **argv)
{
	struct ring r;
	char out[256];
	int failures = 0;
	size_t n;

	(void)argc;
	(void)argv;
	if (ring_init(&r, 100) != 0) {
		perror("ring_init");
		return 2;
	}
	failures += check(r.capacity == 128, "capacity rounds up to 128");
	ring_write(&r, "hello, ", 7);
	ring_write(&r, "world", 5);
	n = ring_read(&r, out, sizeof(out));
	failures += check(n == 12 && memcmp(out, "hello, world", 12) == 0, "short write");
	for (int i = 0; i < 1000; i++) {
		char line[32];
		int len = snprintf(line, sizeof(line), "line %d\n", i);
		ring_write(&r, line, (size_t)len);
	}
	n = ring_read(&r, out, sizeof(out));
	failures += check(n == 128, "full buffer holds capacity bytes");
	failures += check(memcmp(out + n - 9, "line 999\n", 9) == 0, "newest bytes last");
	ring_free(&r);
	printf("%d failure(s), 0x%04X\n", failures, 0xBEEFu & 0xFFu);
	return failures ? 1 : 0;
}
