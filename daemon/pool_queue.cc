#include "daemon/pool_queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace quorle::daemon {
namespace {

// States of a waiting taker's word.
enum : uint32_t { kWaiting = 0, kHanded = 1, kClosed = 2, kNone = 3 };

uint32_t* word(std::atomic<uint32_t>* w) { return reinterpret_cast<uint32_t*>(w); }

// Sleeps while *w still reads kWaiting, until woken or until the absolute CLOCK_MONOTONIC
// `deadline` (none: no limit). Returns false only when the deadline has passed.
bool FutexWait(std::atomic<uint32_t>* w, const struct timespec* deadline) {
  long r = syscall(SYS_futex, word(w), FUTEX_WAIT_BITSET_PRIVATE, kWaiting, deadline, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
  return !(r == -1 && errno == ETIMEDOUT);
}

// Wakes the taker sleeping on `w`. The taker may already have returned and its word may be gone:
// a futex wake on such an address at worst wakes some other sleeper spuriously, and every futex
// user, ours included, re-checks its word after waking.
void FutexWake(std::atomic<uint32_t>* w) {
  syscall(SYS_futex, word(w), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

struct timespec DeadlineAfter(std::chrono::nanoseconds timeout) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  constexpr int64_t kSecond = 1'000'000'000;
  // Limits far in the future are cut to about 68 years, which the kernel still takes.
  int64_t ns = timeout.count();
  if (ns > int64_t{INT_MAX} * kSecond) ns = int64_t{INT_MAX} * kSecond;
  struct timespec deadline;
  deadline.tv_sec = now.tv_sec + ns / kSecond;
  deadline.tv_nsec = now.tv_nsec + ns % kSecond;
  if (deadline.tv_nsec >= kSecond) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= kSecond;
  }
  return deadline;
}

}  // namespace

// A taker waiting in the queue. It lives on the taker's stack; the queue links it while the
// taker waits. `state` leaves kWaiting exactly once, under the queue's lock, and `driver` is
// written before that release store, so the taker owns both once it reads a final state.
struct DriverQueue::Waiter {
  std::atomic<uint32_t> state{kWaiting};
  std::shared_ptr<Driver> driver;
  bool take_back = false;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

void DriverQueue::Link(Waiter* w) {
  w->prev = tail_;
  w->next = nullptr;
  if (tail_) {
    tail_->next = w;
  } else {
    head_ = w;
  }
  tail_ = w;
  ++waiters_;
}

void DriverQueue::Unlink(Waiter* w) {
  if (w->prev) {
    w->prev->next = w->next;
  } else {
    head_ = w->next;
  }
  if (w->next) {
    w->next->prev = w->prev;
  } else {
    tail_ = w->prev;
  }
  w->prev = w->next = nullptr;
  --waiters_;
}

std::atomic<uint32_t>* DriverQueue::HandOff(std::shared_ptr<Driver> driver) {
  if (Waiter* w = head_) {
    Unlink(w);
    if (w->take_back) members_.fetch_sub(1, std::memory_order_relaxed);
    w->driver = std::move(driver);
    w->state.store(kHanded, std::memory_order_release);
    return &w->state;
  }
  idle_.push_back(std::move(driver));
  idle_count_.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

void DriverQueue::Add(std::shared_ptr<Driver> driver) {
  std::atomic<uint32_t>* wake;
  {
    base::MutexLock lock(mu_);
    members_.fetch_add(1, std::memory_order_relaxed);
    wake = HandOff(std::move(driver));
  }
  if (wake) FutexWake(wake);
}

void DriverQueue::Put(std::shared_ptr<Driver> driver) {
  std::atomic<uint32_t>* wake;
  {
    base::MutexLock lock(mu_);
    wake = HandOff(std::move(driver));
  }
  if (wake) FutexWake(wake);
}

DriverQueue::Taken DriverQueue::GetWithTimeout(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) {
    base::MutexLock lock(mu_);
    if (closed_) return {Outcome::kClosed, nullptr};
    if (idle_.empty()) return {Outcome::kTimeout, nullptr};
    Taken taken{Outcome::kDriver, std::move(idle_.back())};
    idle_.pop_back();
    idle_count_.fetch_sub(1, std::memory_order_relaxed);
    return taken;
  }
  return Take(false, &timeout);
}

DriverQueue::Taken DriverQueue::TakeBack() { return Take(true, nullptr); }

DriverQueue::Taken DriverQueue::Take(bool take_back, const std::chrono::nanoseconds* timeout) {
  Waiter w;
  w.take_back = take_back;
  {
    base::MutexLock lock(mu_);
    if (closed_) return {Outcome::kClosed, nullptr};
    if (!idle_.empty()) {
      Taken taken{Outcome::kDriver, std::move(idle_.back())};
      idle_.pop_back();
      idle_count_.fetch_sub(1, std::memory_order_relaxed);
      if (take_back) members_.fetch_sub(1, std::memory_order_relaxed);
      return taken;
    }
    if (take_back && members_.load(std::memory_order_relaxed) == 0) {
      return {Outcome::kNone, nullptr};
    }
    Link(&w);
  }

  // The clock is read only once the taker has to wait: taking an idle instance costs no timer.
  struct timespec limit;
  const struct timespec* deadline = nullptr;
  if (timeout) {
    limit = DeadlineAfter(*timeout);
    deadline = &limit;
  }
  while (w.state.load(std::memory_order_acquire) == kWaiting) {
    if (FutexWait(&w.state, deadline)) continue;
    // The time limit passed; a hand-off may still have won the race for the lock.
    base::MutexLock lock(mu_);
    if (w.state.load(std::memory_order_relaxed) == kWaiting) {
      Unlink(&w);
      return {Outcome::kTimeout, nullptr};
    }
  }
  switch (w.state.load(std::memory_order_acquire)) {
    case kHanded:
      return {Outcome::kDriver, std::move(w.driver)};
    case kClosed:
      return {Outcome::kClosed, nullptr};
    default:
      return {Outcome::kNone, nullptr};
  }
}

void DriverQueue::Drop() {
  std::vector<std::atomic<uint32_t>*> wake;
  {
    base::MutexLock lock(mu_);
    if (members_.load(std::memory_order_relaxed) == 0) return;
    if (members_.fetch_sub(1, std::memory_order_relaxed) != 1) return;
    // The last member is gone: whoever waits to take one back waits in vain.
    for (Waiter* w = head_; w;) {
      Waiter* next = w->next;
      if (w->take_back) {
        Unlink(w);
        w->state.store(kNone, std::memory_order_release);
        wake.push_back(&w->state);
      }
      w = next;
    }
  }
  for (auto* w : wake) FutexWake(w);
}

void DriverQueue::Close() {
  std::vector<std::atomic<uint32_t>*> wake;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    while (Waiter* w = head_) {
      Unlink(w);
      w->state.store(kClosed, std::memory_order_release);
      wake.push_back(&w->state);
    }
  }
  for (auto* w : wake) FutexWake(w);
}

int64_t DriverQueue::Waiters() const {
  base::MutexLock lock(mu_);
  return waiters_;
}

}  // namespace quorle::daemon
