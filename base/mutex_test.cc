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

}  // namespace
}  // namespace quorle::base
