// The hand-off point of a driver pool's idle instances.
//
// `DriverQueue` lends a pool's instances to requests one at a time and takes them back for good
// when the pool shrinks. Takers that find no idle instance wait in one FIFO list; an instance
// handed to the queue goes straight to the longest-waiting taker, which the hand-off itself wakes
// (a futex on the taker's own word), so nothing polls and a waiting taker costs no timer unless
// it has a time limit. The queue's lock guards only its lists and is never held while a taker
// sleeps or while a lent instance is in use.
//
// Invariant: an idle instance and a waiting taker never coexist. Every operation that adds one
// first looks for the other under the lock, so a hand-off never waits for a later operation.
//
// The queue also counts its members: instances idle in the queue or lent out and expected back.
// A taker that wants an instance back for good (`TakeBack`) stops waiting once no member is left,
// so shrinking or stopping a pool never waits for an instance that will not come back.
//
// All operations are safe to call from several threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "daemon/driver.h"

namespace quorle::daemon {

// A counter changed only by atomic addition. The pool's counters only count; no other memory is
// published through them, so relaxed ordering is enough.
class AtomicInt {
 public:
  void Add(int64_t n) { val_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const { return val_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> val_{0};
};

class DriverQueue {
 public:
  // How a take ended.
  enum class Outcome {
    kDriver,   // an instance was taken
    kTimeout,  // the time limit passed first
    kClosed,   // the queue is closed
    kNone,     // TakeBack only: no member is left to take back
  };
  struct Taken {
    Outcome outcome;
    std::shared_ptr<Driver> driver;
  };

  DriverQueue() = default;
  DriverQueue(const DriverQueue&) = delete;
  DriverQueue& operator=(const DriverQueue&) = delete;
  // No taker may still be waiting.
  ~DriverQueue() = default;

  // Adds a new member and hands it over as idle. Never waits.
  void Add(std::shared_ptr<Driver> driver);
  // Hands back a lent member. Never waits. After Close the instance is kept but never lent again.
  void Put(std::shared_ptr<Driver> driver);
  // Lends the next idle member, waiting at most `timeout` for one; a timeout of zero or less
  // takes only an instance that is idle right now. Returns kDriver, kTimeout or kClosed.
  Taken GetWithTimeout(std::chrono::nanoseconds timeout);
  // Takes an idle member out of the queue for good, waiting without limit for a lent one to come
  // back. Returns kDriver, kClosed, or kNone when no member is left.
  Taken TakeBack();
  // Forgets a lent member that will never be handed back.
  void Drop();
  // Closes the queue: every waiting and every later take returns kClosed at once. Idempotent.
  void Close();

  // Idle members.
  int64_t Size() const { return idle_count_.load(std::memory_order_relaxed); }
  // Members: idle plus lent out.
  int64_t Members() const { return members_.load(std::memory_order_relaxed); }
  // Takers waiting now.
  int64_t Waiters() const;

 private:
  struct Waiter;

  // Waits without limit when `timeout` is null.
  Taken Take(bool take_back, const std::chrono::nanoseconds* timeout);
  // Hands `driver` to the first waiting taker, or keeps it idle. Returns the word to wake, if
  // any; the caller wakes it after unlocking.
  std::atomic<uint32_t>* HandOff(std::shared_ptr<Driver> driver) REQUIRES(mu_);
  void Link(Waiter* w) REQUIRES(mu_);
  void Unlink(Waiter* w) REQUIRES(mu_);

  // Guards every member below except the two atomic mirrors, which it guards for writing.
  mutable base::Mutex mu_;
  // Idle members, most recently handed back last: the most recently used instance is lent first.
  std::vector<std::shared_ptr<Driver>> idle_ GUARDED_BY(mu_);
  // Waiting takers, longest-waiting first.
  Waiter* head_ GUARDED_BY(mu_) = nullptr;
  Waiter* tail_ GUARDED_BY(mu_) = nullptr;
  int64_t waiters_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<int64_t> idle_count_{0};
  std::atomic<int64_t> members_{0};
};

}  // namespace quorle::daemon
