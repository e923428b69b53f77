// Mutex and MutexLock: a std::mutex that clang's thread-safety analysis knows as a lock.
//
// Members guarded by a Mutex are marked GUARDED_BY (base/thread_annotations.h); a MutexLock
// holds the mutex for its scope and is the only way to wait on a condition variable with it, so
// that every wait's predicate runs with the mutex held. A Mutex is neither copied nor moved;
// a MutexLock belongs to the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace quorle::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits on `cv` until `ready()` is true. The mutex is released while waiting and held again
  // whenever `ready` runs and when Wait returns; `ready` is written REQUIRES(mu) so that it may
  // read the guarded members.
  template <class Predicate>
  void Wait(std::condition_variable& cv, Predicate ready) {
    cv.wait(lock_, std::move(ready));
  }

  // As Wait, giving up after `timeout`: the last value of `ready()`.
  template <class Rep, class Period, class Predicate>
  bool WaitFor(std::condition_variable& cv, std::chrono::duration<Rep, Period> timeout,
               Predicate ready) {
    return cv.wait_for(lock_, timeout, std::move(ready));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace quorle::base
