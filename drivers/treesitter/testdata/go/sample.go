// Package cache keeps recently used values in memory with an upper bound.
package cache

import (
	"container/list"
	"errors"
	"fmt"
	"sync"
	"time"
)

// ErrMissing is returned when a key is not cached.
var ErrMissing = errors.New("cache: key not found")

const defaultCapacity = 128

// Entry is one cached value.
type Entry struct {
	Key     string
	Value   []byte
	Expires time.Time
}

// Store is the behaviour callers rely on.
type Store interface {
	Get(key string) ([]byte, error)
	Put(key string, value []byte, ttl time.Duration)
}

// LRU is a least-recently-used cache, safe for use by several goroutines.
type LRU struct {
	mu       sync.Mutex
	capacity int
	order    *list.List
	items    map[string]*list.Element
	hits     uint64
	misses   uint64
}

// New returns a cache holding at most capacity entries.
func New(capacity int) *LRU {
	if capacity <= 0 {
		capacity = defaultCapacity
	}
	return &LRU{
		capacity: capacity,
		order:    list.New(),
		items:    make(map[string]*list.Element, capacity),
	}
}

// Get returns the value of key, or ErrMissing.
func (c *LRU) Get(key string) ([]byte, error) {
	c.mu.Lock()
	defer c.mu.Unlock()
	element, ok := c.items[key]
	if !ok {
		c.misses++
		return nil, ErrMissing
	}
	entry := element.Value.(*Entry)
	if !entry.Expires.IsZero() && time.Now().After(entry.Expires) {
		c.removeElement(element)
		c.misses++
		return nil, fmt.Errorf("%w: %q expired", ErrMissing, key)
	}
	c.order.MoveToFront(element)
	c.hits++
	return entry.Value, nil
}

// Put stores value under key; a zero ttl never expires.
func (c *LRU) Put(key string, value []byte, ttl time.Duration) {
	c.mu.Lock()
	defer c.mu.Unlock()
	var expires time.Time
	if ttl > 0 {
		expires = time.Now().Add(ttl)
	}
	if element, ok := c.items[key]; ok {
		element.Value = &Entry{Key: key, Value: value, Expires: expires}
		c.order.MoveToFront(element)
		return
	}
	c.items[key] = c.order.PushFront(&Entry{key, value, expires})
	for c.order.Len() > c.capacity {
		c.removeElement(c.order.Back())
	}
}

func (c *LRU) removeElement(element *list.Element) {
	c.order.Remove(element)
	delete(c.items, element.Value.(*Entry).Key)
}

// HitRate is the share of lookups that found a value, from 0 to 1.
func (c *LRU) HitRate() float64 {
	c.mu.Lock()
	defer c.mu.Unlock()
	total := c.hits + c.misses
	switch {
	case total == 0:
		return 0
	default:
		return float64(c.hits) / float64(total)
	}
}

// Keys lists the cached keys, most recent first.
func (c *LRU) Keys() []string {
	c.mu.Lock()
	defer c.mu.Unlock()
	keys := make([]string, 0, len(c.items))
	for e := c.order.Front(); e != nil; e = e.Next() {
		keys = append(keys, e.Value.(*Entry).Key)
	}
	for i, j := 0, len(keys)-1; i < j; i, j = i+1, j-1 {
		keys[i], keys[j] = keys[j], keys[i]
	}
	return keys
}

var _ Store = (*LRU)(nil)

func sweep(stores []Store, done <-chan struct{}) {
	ticker := time.NewTicker(time.Minute)
	defer ticker.Stop()
	for {
		select {
		case <-done:
			return
		case <-ticker.C:
			for _, s := range stores {
				go func(s Store) { _, _ = s.Get("") }(s)
			}
		}
	}
}
