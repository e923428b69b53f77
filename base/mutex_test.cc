#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quorle::base {
namespace {

// A counter whose readers wait for a value: the shape every guarded member in the tree has.
class Counter {
 public:
  void Add() {
    MutexLock lock(mu_);
    ++n_;
    changed_.notify_all();
  }
  void WaitFor(int n) {
    MutexLock lock(mu_);
    lock.Wait(changed_, [&]() REQUIRES(mu_) { return n_ >= n; });
  }
  bool WaitFor(int n, std::chrono::milliseconds timeout) {
    MutexLock lock(mu_);
    return lock.WaitFor(changed_, timeout, [&]() REQUIRES(mu_) { return n_ >= n; });
  }

 private:
  Mutex mu_;
  std::condition_variable changed_;
  int n_ GUARDED_BY(mu_) = 0;
};

TEST(MutexTest, WaitReturnsOnceThePredicateHolds) {
  Counter c;
  std::thread adder([&] {
    for (int i = 0; i < 1000; ++i) c.Add();
  });
  c.WaitFor(1000);
  adder.join();
  EXPECT_TRUE(c.WaitFor(1000, std::chrono::milliseconds(0)));
}

TEST(MutexTest, WaitForGivesUpWithFalse) {
  Counter c;
  c.Add();
  EXPECT_FALSE(c.WaitFor(2, std::chrono::milliseconds(1)));
  EXPECT_TRUE(c.WaitFor(1, std::chrono::milliseconds(1)));
}

TEST(MutexTest, WaitUntilGivesUpAtTheDeadline) {
  Mutex mu;
  std::condition_variable cv;
  bool ready = false;
  MutexLock lock(mu);
  EXPECT_FALSE(
      lock.WaitUntil(cv, std::chrono::steady_clock::now(), [&]() REQUIRES(mu) { return ready; }));
  ready = true;
  EXPECT_TRUE(
      lock.WaitUntil(cv, std::chrono::steady_clock::now(), [&]() REQUIRES(mu) { return ready; }));
}

// Readers share the lock: a second reader gets in while the first still holds it (were
// LockShared an exclusive lock, the second reader would never get in and the first would wait
// for it for ever).
TEST(SharedMutexTest, ReadersShareTheLock) {
  SharedMutex shared;
  Mutex mu;
  std::condition_variable cv;
  bool second_in = false;
  {
    ReaderLock first(shared);
    std::thread second([&] {
      ReaderLock reader(shared);
      MutexLock lock(mu);
      second_in = true;
      cv.notify_all();
    });
    {
      MutexLock lock(mu);
      lock.Wait(cv, [&]() REQUIRES(mu) { return second_in; });
    }
    second.join();
  }
  WriterLock writer(shared);  // both readers have left
  MutexLock lock(mu);
  EXPECT_TRUE(second_in);
}

}  // namespace
}  // namespace quorle::base
