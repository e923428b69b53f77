// Package limiter implements a token bucket that callers share to keep a
// steady request rate towards a remote service.
package limiter

import (
	"context"
	"errors"
	"fmt"
	"sync"
	"time"
)

// ErrTooLarge is returned when a request asks for more tokens than the
// bucket can ever hold.
var ErrTooLarge = errors.New("limiter: request larger than burst")

// Bucket is a token bucket; it is safe for concurrent use.
type Bucket struct {
	mu       sync.Mutex
	rate     float64 // tokens added per second
	burst    float64
	tokens   float64
	last     time.Time
	now      func() time.Time
	waitings int
}

// New returns a full bucket refilling at rate tokens per second.
func New(rate float64, burst int) (*Bucket, error) {
	if rate <= 0 || burst < 1 {
		return nil, fmt.Errorf("limiter: bad rate %g or burst %d", rate, burst)
	}
	return &Bucket{rate: rate, burst: float64(burst), tokens: float64(burst), now: time.Now}, nil
}

func (b *Bucket) refill(now time.Time) {
	if elapsed := now.Sub(b.last).Seconds(); elapsed > 0 && !b.last.IsZero() {
		b.tokens += elapsed * b.rate
		if b.tokens > b.burst {
			b.tokens = b.burst
		}
	}
	b.last = now
}

// Take removes n tokens if they are available and reports whether it did.
func (b *Bucket) Take(n int) bool {
	b.mu.Lock()
	defer b.mu.Unlock()
	b.refill(b.now())
	if float64(n) > b.tokens {
		return false
	}
	b.tokens -= float64(n)
	return true
}

// Wait blocks until n tokens are available or ctx is done.
func (b *Bucket) Wait(ctx context.Context, n int) error {
	if float64(n) > b.burst {
		return ErrTooLarge
	}
	for {
		b.mu.Lock()
		b.refill(b.now())
		if float64(n) <= b.tokens {
			b.tokens -= float64(n)
			b.mu.Unlock()
			return nil
		}
		missing := float64(n) - b.tokens
		delay := time.Duration(missing / b.rate * float64(time.Second))
		b.waitings++
		b.mu.Unlock()

		timer := time.NewTimer(delay)
		select {
		case <-ctx.Done():
			timer.Stop()
			b.mu.Lock()
			b.waitings--
			b.mu.Unlock()
			return ctx.Err()
		case <-timer.C:
			b.mu.Lock()
			b.waitings--
			b.mu.Unlock()
		}
	}
}

// Stats is a snapshot of a bucket.
type Stats struct {
	Tokens  float64
	Waiting int
}

// Stats returns the current fill level and the number of waiting callers.
func (b *Bucket) Stats() Stats {
	b.mu.Lock()
	defer b.mu.Unlock()
	b.refill(b.now())
	return Stats{Tokens: b.tokens, Waiting: b.waitings}
}
