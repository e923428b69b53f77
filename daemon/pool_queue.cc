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

// A taker waiting in the queue. A blocking taker's lives on its stack; an asynchronous taker
// owns its own. The queue links it while the taker waits. A blocking taker's `state` leaves
// kWaiting exactly once, under the queue's lock, and `driver` is written before that release
// store, so the taker owns both once it reads a final state. An asynchronous taker uses neither:
// whoever unlinks it hands it its outcome in the call back, and `linked` tells Withdraw whether
// it still waits.
struct DriverQueue::Waiter {
  std::atomic<uint32_t> state{kWaiting};
  std::shared_ptr<Driver> driver;
  bool take_back = false;
  bool linked = false;
  // Null for a blocking taker.
  AsyncTaker* async = nullptr;
  // An asynchronous taker's time limit.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

// A blocking taker is woken through its word, which may be gone by the time the wake happens
// (see FutexWake); an asynchronous one is called back, and lives until it is.
struct DriverQueue::Wake {
  std::atomic<uint32_t>* word = nullptr;
  AsyncTaker* async = nullptr;
  Taken taken{Outcome::kNone, nullptr};

  void operator()() {
    if (async) {
      async->Settled(std::move(taken));
    } else if (word) {
      FutexWake(word);
    }
  }
};

DriverQueue::AsyncTaker::AsyncTaker() : waiter_(std::make_unique<Waiter>()) {
  waiter_->async = this;
}
DriverQueue::AsyncTaker::~AsyncTaker() = default;

void DriverQueue::Link(Waiter* w) {
  w->prev = tail_;
  w->next = nullptr;
  w->linked = true;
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
  w->linked = false;
  --waiters_;
}

DriverQueue::Wake DriverQueue::HandOff(std::shared_ptr<Driver> driver) {
  if (Waiter* w = head_) {
    Unlink(w);
    if (w->take_back) members_.fetch_sub(1, std::memory_order_relaxed);
    if (w->async) return {nullptr, w->async, {Outcome::kDriver, std::move(driver)}};
    w->driver = std::move(driver);
    w->state.store(kHanded, std::memory_order_release);
    return {&w->state, nullptr, {}};
  }
  idle_.push_back(std::move(driver));
  idle_count_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

void DriverQueue::Settle(std::vector<Wake>& wakes) {
  for (Wake& wake : wakes) wake();
}

void DriverQueue::Add(std::shared_ptr<Driver> driver) {
  Wake wake;
  {
    base::MutexLock lock(mu_);
    members_.fetch_add(1, std::memory_order_relaxed);
    wake = HandOff(std::move(driver));
  }
  wake();
}

void DriverQueue::Put(std::shared_ptr<Driver> driver) {
  Wake wake;
  {
    base::MutexLock lock(mu_);
    wake = HandOff(std::move(driver));
  }
  wake();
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

std::optional<DriverQueue::Taken> DriverQueue::GetAsync(
    AsyncTaker* taker, std::chrono::steady_clock::time_point deadline) {
  Waiter* w = taker->waiter_.get();
  bool earliest = false;
  {
    base::MutexLock lock(mu_);
    if (closed_) return Taken{Outcome::kClosed, nullptr};
    if (!idle_.empty()) {
      Taken taken{Outcome::kDriver, std::move(idle_.back())};
      idle_.pop_back();
      idle_count_.fetch_sub(1, std::memory_order_relaxed);
      return taken;
    }
    if (deadline <= std::chrono::steady_clock::now()) return Taken{Outcome::kTimeout, nullptr};
    w->deadline = deadline;
    Link(w);
    // The expiry thread sleeps until the earliest deadline it knows of; only a new earliest one
    // needs to wake it.
    if (deadline < expiry_due_) {
      expiry_due_ = deadline;
      earliest = true;
    }
  }
  if (earliest) expiry_cv_.notify_one();
  return std::nullopt;
}

bool DriverQueue::Withdraw(AsyncTaker* taker) {
  Waiter* w = taker->waiter_.get();
  base::MutexLock lock(mu_);
  if (!w->linked) return false;
  Unlink(w);
  return true;
}

void DriverQueue::RunExpiry() {
  std::vector<Wake> expired;
  for (;;) {
    Settle(expired);
    expired.clear();
    base::MutexLock lock(mu_);
    while (expired.empty()) {
      if (closed_ || expiry_stopped_) return;
      // Waiters are few (the requests of one language that found every instance busy): a scan
      // of the line per expiry is cheaper than keeping a second, ordered index on every take.
      const auto now = std::chrono::steady_clock::now();
      auto due = std::chrono::steady_clock::time_point::max();
      for (Waiter* w = head_; w;) {
        Waiter* next = w->next;
        if (w->async) {
          if (w->deadline <= now) {
            Unlink(w);
            expired.push_back({nullptr, w->async, {Outcome::kTimeout, nullptr}});
          } else if (w->deadline < due) {
            due = w->deadline;
          }
        }
        w = next;
      }
      if (!expired.empty()) break;
      expiry_due_ = due;
      auto woken = [this, due]()
                       REQUIRES(mu_) { return closed_ || expiry_stopped_ || expiry_due_ != due; };
      if (due == std::chrono::steady_clock::time_point::max()) {
        lock.Wait(expiry_cv_, woken);
      } else {
        lock.WaitUntil(expiry_cv_, due, woken);
      }
    }
  }
}

void DriverQueue::StopExpiry() {
  {
    base::MutexLock lock(mu_);
    expiry_stopped_ = true;
  }
  expiry_cv_.notify_all();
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
  std::vector<Wake> wakes;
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
        wakes.push_back({&w->state, nullptr, {}});
      }
      w = next;
    }
  }
  Settle(wakes);
}

void DriverQueue::Close() {
  std::vector<Wake> wakes;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    while (Waiter* w = head_) {
      Unlink(w);
      if (w->async) {
        wakes.push_back({nullptr, w->async, {Outcome::kClosed, nullptr}});
      } else {
        w->state.store(kClosed, std::memory_order_release);
        wakes.push_back({&w->state, nullptr, {}});
      }
    }
  }
  expiry_cv_.notify_all();
  Settle(wakes);
}

int64_t DriverQueue::Waiters() const {
  base::MutexLock lock(mu_);
  return waiters_;
}

}  // namespace quorle::daemon
