// The hand-off point of a driver pool's idle instances.
//
// `DriverQueue` lends a pool's instances to requests one at a time and takes them back for good
// when the pool shrinks. Takers that find no idle instance wait in one FIFO list; an instance
// handed to the queue goes straight to the longest-waiting taker, which the hand-off itself wakes
// (a futex on the taker's own word), so nothing polls and a waiting taker costs no timer unless
// it has a time limit. A taker may also wait without a thread (`GetAsync`): it stands in the same
// line, and whoever ends its wait (the hand-off, `Close`, or the expiry thread once its deadline
// has passed) calls it back after letting go of the lock. The queue's lock guards only its lists
// and is never held while a taker sleeps, while a taker is called back or while a lent instance
// is in use.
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
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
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
 private:
  struct Waiter;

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

  // A taker that waits without a thread of its own (GetAsync). Its owner keeps it alive, and
  // does not start another take with it, until its take has ended with a call of Settled or has
  // been withdrawn.
  class AsyncTaker {
   public:
    AsyncTaker(const AsyncTaker&) = delete;
    AsyncTaker& operator=(const AsyncTaker&) = delete;

   protected:
    AsyncTaker();
    ~AsyncTaker();
    // The take has ended: kDriver, kTimeout or kClosed. Runs on the thread that ended it, without
    // the queue's lock; the taker may be destroyed or start another take from here.
    virtual void Settled(Taken taken) = 0;

   private:
    friend class DriverQueue;
    std::unique_ptr<Waiter> waiter_;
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
  // Lends the next idle member to `taker` without waiting on this thread. The outcome is
  // returned at once when the take ends now: kDriver for an idle member, kClosed, or kTimeout
  // when none is idle and `deadline` has passed. Otherwise `taker` joins the line of waiting
  // takers, nothing is returned, and its take ends later with a call of its Settled: kDriver on
  // the thread that hands a member over, kClosed on the one that closes the queue, kTimeout on
  // the expiry thread (RunExpiry) once `deadline` has passed.
  std::optional<Taken> GetAsync(AsyncTaker* taker, std::chrono::steady_clock::time_point deadline);
  // Takes `taker` out of the line. True when it was waiting: that take has ended without a call
  // of Settled. False when it was not: its take has ended, or is ending and Settled will run.
  bool Withdraw(AsyncTaker* taker);
  // Ends the take of each asynchronous taker whose deadline passes, as it passes, with kTimeout,
  // on the calling thread; sleeps on a condition variable until the earliest deadline or a new,
  // earlier one. Returns once the queue is closed (Close has ended every wait) or StopExpiry is
  // called. Run by one thread of the queue's owner at a time.
  void RunExpiry();
  // Ends RunExpiry without closing the queue. Waits that have not ended do not time out after
  // that.
  void StopExpiry();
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
  // What ends a wait once the lock is let go: waking a blocking taker, or calling back an
  // asynchronous one (pool_queue.cc).
  struct Wake;

  // Waits without limit when `timeout` is null.
  Taken Take(bool take_back, const std::chrono::nanoseconds* timeout);
  // Hands `driver` to the first waiting taker, or keeps it idle. Returns the taker to wake, if
  // any; the caller wakes it after unlocking.
  Wake HandOff(std::shared_ptr<Driver> driver) REQUIRES(mu_);
  // Wakes blocking takers and calls back asynchronous ones; without the lock.
  static void Settle(std::vector<Wake>& wakes);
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
  // When the expiry thread wakes up next, unless told of an earlier deadline.
  std::chrono::steady_clock::time_point expiry_due_ GUARDED_BY(mu_) =
      std::chrono::steady_clock::time_point::max();
  bool expiry_stopped_ GUARDED_BY(mu_) = false;
  // Signalled when expiry_due_ moves earlier, on Close and on StopExpiry.
  std::condition_variable expiry_cv_;
  std::atomic<int64_t> idle_count_{0};
  std::atomic<int64_t> members_{0};
};

}  // namespace quorle::daemon
