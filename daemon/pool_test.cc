/*
 * Tests a driver pool together with its scaling policy, ticker and hand-off queue, using in-memory
 * drivers instead of containers. The fixture builds a pool whose factory records each fake it
 * makes, whose scaling looks run when the test calls Tick, and whose log lines are parsed back
 * from JSON. A typical pool test starts the pool, keeps instances busy by lending them out or
 * holding requests at the gate, then ticks or releases and compares the pool's counters with those
 * of the fakes. Steps that depend on another thread wait for a condition, such as the number of
 * takers in line, before going on. The gate has to open before the pool is stopped, because Stop
 * waits for busy instances to come back.
 */
#include "daemon/pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/pool_policy.h"
#include "daemon/pool_queue.h"
#include "daemon/pool_ticker.h"

namespace quorle::daemon {

// Reaches the pool's internals that the tests drive directly.
struct PoolTestPeer {
  // Sets the instance count without going through the policy or the ticker, so a test can have two
  // or four instances before the first look.
  static errors::Error SetInstances(DriverPool& pool, int64_t n) { return pool.SetInstances(n); }
  // Counts the takers linked in the queue, under its lock. A Stop that waits to take an instance
  // back is counted like a waiting request, which lets a test see that Stop has really begun to
  // wait.
  static int64_t QueueWaiters(const DriverPool& pool) { return pool.queue_.Waiters(); }
};

namespace {

using namespace std::chrono_literals;
using ::quorle::server::daemon::protocol::RUNNING;
using ::quorle::server::daemon::protocol::STOPPED;

// Waits for a condition that the pool changes without telling anyone (its counters); bounded.
template <typename Pred>
bool Eventually(Pred pred) {
  // Looks about once a millisecond for at most 10 s, so a condition that never comes true fails
  // the test instead of hanging it. The steady clock keeps the limit independent of changes to the
  // wall clock.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look: the condition may have come true during the final sleep, or while this thread
  // was not running as the limit passed.
  return pred();
}

// An instance without a container. The switches make single operations fail and the counters
// record what the pool did to it; all of them are atomic because the test thread sets and reads
// them while requests, the scaling task or Stop use the same instance on other threads.
class FakeDriver : public Driver {
 public:
  explicit FakeDriver(std::string id) : id_(std::move(id)) {}

  std::string ID() const override { return id_; }
  // The request functions in these tests touch only the fake itself, so no client is needed; one
  // that used this pointer would dereference null.
  rpc::Client* Service() override { return nullptr; }
  errors::Error Start() override { return {}; }
  errors::Result<DriverInstanceState> State() override {
    DriverInstanceState state;
    state.set_id(id_);
    state.set_status(status.load());
    return state;
  }
  errors::Result<ContainerStatus> Status() override {
    // Counted before the failure switch is looked at, so a read that fails counts too. The
    // unreadable-status test relies on this to show that the pool read the status once and did not
    // come back to the instance.
    status_reads.fetch_add(1);
    if (status_fails.load()) return errors::Fail(errors::Error::Plain("cannot read state"));
    return status.load();
  }
  errors::Error Stop() override {
    // Recorded before the failure switch, so that even a Stop that then fails is noticed if a
    // request was running at the time.
    if (busy.load() > 0) stopped_while_busy = true;
    // A refused stop changes neither `stops` nor `status`. When a test clears the switch and the
    // pool tries again, the count is therefore 1, not 2.
    if (stop_fails.load()) return errors::Error::Plain("container would not stop");
    stops.fetch_add(1);
    status = STOPPED;
    return {};
  }
  errors::Error Kill() override {
    if (kill_fails.load()) return errors::Error::Plain("cannot kill");
    kills.fetch_add(1);
    status = STOPPED;
    return {};
  }

  // Running from construction on, so the pool can lend the instance although Start does nothing.
  // Tests set STOPPED to play a container that exited by itself.
  std::atomic<ContainerStatus> status{RUNNING};
  std::atomic<bool> status_fails{false};
  std::atomic<bool> stop_fails{false};
  std::atomic<bool> kill_fails{false};
  std::atomic<int> kills{0};
  std::atomic<bool> stopped_while_busy{false};
  std::atomic<int> status_reads{0};
  std::atomic<int> stops{0};
  // Requests running on the instance right now.
  std::atomic<int> busy{0};

 private:
  std::string id_;
};

// The cast is unchecked: it holds only because each driver that reaches it here was made as a
// FakeDriver, by the fixture's factory or by the test.
FakeDriver& Fake(Driver& d) { return static_cast<FakeDriver&>(d); }

// A ticker the test drives: Tick hands the scaling task one look and returns once it has ended.
class ManualTicker : public Ticker {
 public:
  // The scaling task calls this between looks, so a call that finds `serving_` set means the look
  // started by the previous return has ended. That is how Tick learns of it without any hook in
  // the pool.
  bool Wait() override {
    std::unique_lock lock(mu_);
    if (serving_) {
      serving_ = false;
      ++done_;
      cv_.notify_all();
    }
    // Counts calls, including the one that is about to block. A count of zero after a failed Start
    // shows that no scaling task was ever running.
    ++waits_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return pending_ > 0 || stopped_; });
    // Stop wins over a tick that is still pending: that look is not run.
    if (stopped_) return false;
    --pending_;
    serving_ = true;
    return true;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  void Tick() {
    std::unique_lock lock(mu_);
    // With `done_` at 3, the tick waits for it to reach 4. This holds for one Tick at a time,
    // since two concurrent calls would both wait for the same look. A tick given before the task
    // first reaches Wait is not lost, because `pending_` keeps it.
    int64_t target = done_ + 1;
    ++pending_;
    cv_.notify_all();
    // Also ends on `stopped_`, since a look that was dropped by Stop never raises `done_`.
    cv_.wait(lock, [&] { return done_ >= target || stopped_; });
  }
  int64_t Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t pending_ = 0, done_ = 0, waits_ = 0;
  bool serving_ = false, stopped_ = false;
};

// Holds the functions that enter it until it opens.
class Gate {
 public:
  // Announces the entry before blocking, so WaitEntered can tell that the request already has its
  // instance. The gate never closes again: once it is open, later entries pass straight through.
  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // `entered_` only grows, so `n` is the total since the gate was made and not the number held
  // right now: after one request has entered, waiting for a second means passing 2.
  void WaitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// Always wants the same number of instances.
class FixedPolicy : public ScalingPolicy {
 public:
  explicit FixedPolicy(int64_t n) : n_(n) {}
  // Ignores both the count and the load, so a pool's Start can be made to ask for several
  // instances at once, where the default policy asks for one.
  int64_t Scale(int64_t, int64_t) override { return n_; }

 private:
  int64_t n_;
};

struct LogLine {
  std::string level, msg;
};

class PoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Has to come before Stop: a request still held at the gate keeps its instance, and Stop would
    // wait for it to be handed back.
    gate.Open();
    if (pool) {
      auto err = pool->Stop();
      // Many tests stop the pool themselves, and the second Stop here then reports that it is
      // already closed. Any other error fails the test.
      EXPECT_TRUE(!err || ErrPoolClosed.Is(err)) << err.Text();
    }
  }

  // A started-or-not pool with a hand-driven scaling clock and captured logs.
  std::shared_ptr<DriverPool> NewPool(int64_t max = 4, std::chrono::nanoseconds timeout = 5s) {
    // The factory runs on the thread that grows the pool, which is the test's own during Start and
    // the scaling task's during a look, hence the lock. Since the logger takes `mu` as well, a
    // test must not hold `mu` while it calls into the pool: the mutex is not recursive.
    pool = NewDriverPool([this]() -> errors::Result<std::shared_ptr<Driver>> {
      std::lock_guard lock(mu);
      // `fail_after` is the number of instances that may be made: with 2, the calls that find 0
      // and 1 made succeed and the next one fails. A negative value never fails. The comparison
      // uses `made`, so clearing that list starts the count again.
      if (fail_after >= 0 && static_cast<int>(made.size()) >= fail_after) {
        ++factory_failures;
        return errors::Fail(errors::Error::Plain("no container for you"));
      }
      // The id carries the index in `made`, so "driver-0" is Made(0) as long as the list has not
      // been cleared in between.
      auto d = std::make_shared<FakeDriver>("driver-" + std::to_string(made.size()));
      // The extra reference keeps the fake alive after the pool lets it go, so its counters can
      // still be read once it has been stopped or killed.
      made.push_back(d);
      return d;
    });
    pool->SetScalingPolicy(NewDefaultScalingPolicy(max));
    pool->SetTimeout(timeout);
    // The level is Debug because some of the expected lines, such as those about scaling, are
    // logged there; JSON lets level and message be compared exactly.
    pool->SetLogger(server::NewLoggerTo(
        [this](std::string_view line) {
          auto j = nlohmann::json::parse(line);
          std::lock_guard lock(mu);
          logs.push_back({j["level"], j["msg"]});
        },
        server::Level::Debug, server::Format::Json));
    // The pool takes the ticker over and `ticker` merely borrows it. The pointer must not be used
    // once the pool is replaced or has been given another ticker.
    auto t = std::make_unique<ManualTicker>();
    ticker = t.get();
    pool->SetTicker(std::move(t));
    return pool;
  }

  std::shared_ptr<FakeDriver> Made(size_t i) {
    std::lock_guard lock(mu);
    // Returns a shared pointer, so the lock need not be held while the fake is used. An index
    // beyond what was made throws instead of reading past the end.
    return made.at(i);
  }
  int MadeCount() {
    std::lock_guard lock(mu);
    return static_cast<int>(made.size());
  }
  bool Logged(const std::string& level, const std::string& msg) {
    std::lock_guard lock(mu);
    return std::any_of(logs.begin(), logs.end(),
                       [&](const LogLine& l) { return l.level == level && l.msg == msg; });
  }
  std::set<std::string> CurrentIDs() {
    std::set<std::string> ids;
    for (auto& d : pool->Current()) ids.insert(d->ID());
    return ids;
  }

  // Runs a request on its own thread; the function marks the instance busy while it runs.
  std::future<errors::Error> Request(std::function<errors::Error(Driver&)> fn = nullptr) {
    // The async policy is given explicitly: a deferred call would run only at get(), and the
    // request would never occupy an instance or wait in line meanwhile. `fn` is captured by copy
    // because the caller's argument may be gone when the thread runs it.
    return std::async(std::launch::async, [this, fn] {
      return pool->Execute([&](Driver& d) -> errors::Error {
        Fake(d).busy.fetch_add(1);
        errors::Error err = fn ? fn(d) : errors::Error();
        Fake(d).busy.fetch_sub(1);
        return err;
      });
    });
  }
  // A request held at the gate until it opens.
  std::future<errors::Error> HeldRequest() {
    return Request([this](Driver&) {
      gate.Enter();
      return errors::Error();
    });
  }

  // Starts a pool whose only instance is lent to the test, so that every request waits; null
  // when that fails.
  std::shared_ptr<Driver> StartBusy(std::chrono::nanoseconds timeout = 5s) {
    // Start makes one instance and the test borrows it. The manual ticker adds none by itself, so
    // a later request has to wait until the test releases this one or ticks.
    NewPool(4, timeout);
    if (auto err = pool->Start()) {
      ADD_FAILURE() << err.Text();
      return nullptr;
    }
    auto lent = pool->TryAcquire();
    return lent ? *std::move(lent) : nullptr;
  }

  // Starts two instances, holds a request at the gate on one of them and marks the other
  // stopped.
  void HoldOneAndStopTheOther(std::string* held_id, std::future<errors::Error>* held,
                              std::shared_ptr<FakeDriver>* other) {
    // Fatal assertions need a function returning void, which is why the results leave through
    // pointers. A failure here ends just this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_FALSE(pool->Start());
    ASSERT_FALSE(PoolTestPeer::SetInstances(*pool, 2));
    *held = Request([this, held_id](Driver& d) {
      *held_id = d.ID();
      gate.Enter();
      return errors::Error();
    });
    // Makes reading `*held_id` sound: it is written before the request locks the gate's mutex, and
    // this wait locks the same mutex afterwards. It also shows that the request has its instance,
    // so the one marked stopped below is the idle one that the next request will be given.
    gate.WaitEntered(1);
    *other = Made(0)->ID() == *held_id ? Made(1) : Made(0);
    (*other)->status = STOPPED;
  }

  std::mutex mu;  // guards made, logs, fail_after, factory_failures
  std::vector<std::shared_ptr<FakeDriver>> made;
  std::vector<LogLine> logs;
  int fail_after = -1;
  int factory_failures = 0;

  Gate gate;
  ManualTicker* ticker = nullptr;
  std::shared_ptr<DriverPool> pool;
};

// ---------------------------------------------------------------------------------------------
// Scaling policy

TEST(ScalingPolicy, DefaultChain) {
  // Each answer follows from the average load of the looks so far. In the last case the first look
  // is -30 and ten looks of 1 follow: over the last ten the average is 1, so 2 becomes 3. Had the
  // first still counted, -20 over eleven would truncate to -1 and the pool would shrink.
  struct Case {
    const char* name;
    int64_t total;
    std::vector<int64_t> loads;  // one look each; the last look's answer is checked
    int64_t want;
  } cases[] = {
      {"average load 1 adds one", 3, {1}, 4},
      {"a large load still adds only one", 2, {100}, 3},
      {"growth stops at the maximum", 4, {5}, 4},
      {"average 0.9 changes nothing", 3, {1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, 3},
      {"average -0.9 changes nothing", 3, {-1, -1, -1, -1, -1, -1, -1, -1, -1, 0}, 3},
      {"average -1 removes ceil(0.5) = 1", 3, {-1}, 2},
      {"ten looks at -4 remove ceil(2) = 2", 4, {-4, -4, -4, -4, -4, -4, -4, -4, -4, -4}, 2},
      {"average -3 removes ceil(1.5) = 2", 4, {-3}, 2},
      {"never below one", 1, {-100}, 1},
      {"a count above the maximum comes down to it", 9, {0}, 4},
      {"the average is truncated toward zero: 1.5 reads as 1", 1, {3, 0}, 2},
      {"the window holds ten looks: an eleventh pushes the first out",
       2,
       {-30, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       3},
  };
  for (const auto& c : cases) {
    // A new policy for each case, since the samples it has seen carry over from one Scale call to
    // the next.
    auto policy = NewDefaultScalingPolicy(4);
    int64_t got = 0;
    // The total stays the same for each look, as if the earlier answers had not been acted on; the
    // looks before the last only fill the window.
    for (int64_t load : c.loads) got = policy->Scale(c.total, load);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ScalingPolicy, FirstScaleOfANewChainIsOne) {
  for (int64_t max : {int64_t{1}, int64_t{2}, int64_t{64}, DefaultMaxInstancesPerDriver()}) {
    EXPECT_EQ(NewDefaultScalingPolicy(max)->Scale(0, 0), 1) << "max " << max;
  }
}

TEST(Cpus, DefaultIsTheAffinityCountReadOnce) {
  // Read before the fork on purpose: the child inherits the value already taken. If the first read
  // happened in the child after the narrowing, it would yield 1 and the last check there would
  // prove nothing.
  int64_t first = DefaultMaxInstancesPerDriver();
  EXPECT_GE(first, 1);
  EXPECT_EQ(first, AvailableCpus());

  // In a child: narrow the affinity to one CPU; the count follows it, the default does not.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves with _exit, so it runs none of the parent's exit handlers and reports no test
  // results of its own. Each step has its own exit status: a 4 in the parent's failure message,
  // for example, means the CPU count did not follow the narrowed affinity.
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) _exit(2);
    // Picks the lowest CPU the process may use, which need not be CPU 0: with an affinity of 2 and
    // 3 it is 2. Asking for a CPU outside the permitted set could make the call below fail.
    int cpu = 0;
    while (!CPU_ISSET(cpu, &set)) ++cpu;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(3);
    if (AvailableCpus() != 1) _exit(4);
    if (DefaultMaxInstancesPerDriver() != first) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Checked first, because the exit status means something only when the child was not ended by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------------------------------------
// Scaling clock

TEST(Ticker, NextTickDropsMissedTicksButOne) {
  using std::chrono::steady_clock;
  // A made-up time, since NextTick works purely from its arguments. With a period of 100 ms and a
  // look that ends at 250 ms, the ticks at 100 and 200 have passed: the answer is 200, already
  // due, so one look follows at once and the tick at 100 is dropped.
  const auto t0 = steady_clock::time_point{} + 1h;
  const auto p = std::chrono::nanoseconds(100ms);
  struct Case {
    const char* name;
    std::chrono::nanoseconds look_ended;  // after t0
    std::chrono::nanoseconds want;        // after t0
  } cases[] = {
      {"a short look keeps the grid", 30ms, 100ms},
      {"a look ending on the next tick runs it at once", 100ms, 100ms},
      {"a look over two periods keeps one waiting tick", 250ms, 200ms},
      {"a very long look still keeps only one", 10'050ms, 10'000ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextTick(t0, p, t0 + c.look_ended), t0 + c.want) << c.name;
  }
}

TEST(Ticker, StopEndsAWaitingTicker) {
  auto ticker = NewPeriodicTicker(1h);
  auto waiting = std::async(std::launch::async, [&] { return ticker->Wait(); });
  // May run before or after the other thread reaches Wait, and Wait has to return false either
  // way. With a period of an hour, no tick can end it first.
  ticker->Stop();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(ticker->Wait());
}

TEST(Ticker, PeriodicTickerTicks) {
  auto ticker = NewPeriodicTicker(1ms);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ticker->Wait());
}

// ---------------------------------------------------------------------------------------------
// Hand-off queue

std::shared_ptr<Driver> NewFake(const std::string& id) { return std::make_shared<FakeDriver>(id); }

TEST(DriverQueue, WaitingTakersAreServedInTheOrderTheyCame) {
  DriverQueue q;
  constexpr int kTakers = 5;
  std::vector<std::future<std::string>> takers;
  for (int i = 0; i < kTakers; ++i) {
    takers.push_back(std::async(std::launch::async, [&q] {
      auto taken = q.GetWithTimeout(30s);
      return taken.driver ? taken.driver->ID() : std::string("none");
    }));
    // Starting the threads in order does not put them in line in order. Waiting until taker i is
    // linked before starting the next is what fixes the expected sequence.
    ASSERT_TRUE(Eventually([&] { return q.Waiters() == i + 1; }));
  }
  // Each Add finds a taker at the head of the line and hands the instance straight over, so
  // nothing ever becomes idle: the size stays 0 while the five members are all lent out.
  for (int i = 0; i < kTakers; ++i) q.Add(NewFake("d" + std::to_string(i)));
  for (int i = 0; i < kTakers; ++i) EXPECT_EQ(takers[i].get(), "d" + std::to_string(i));
  EXPECT_EQ(q.Size(), 0);
  EXPECT_EQ(q.Members(), kTakers);
}

TEST(DriverQueue, TimeOutAndImmediateTakes) {
  DriverQueue q;
  // The two calls take different paths: 20 ms links a waiter and sleeps until the limit, while
  // zero only looks at the idle list under the lock and never joins the line.
  EXPECT_EQ(q.GetWithTimeout(20ms).outcome, DriverQueue::Outcome::kTimeout);
  EXPECT_EQ(q.GetWithTimeout(0ns).outcome, DriverQueue::Outcome::kTimeout);
  EXPECT_EQ(q.Waiters(), 0) << "a timed-out taker leaves the queue";

  q.Add(NewFake("a"));
  EXPECT_EQ(q.Size(), 1);
  auto taken = q.GetWithTimeout(0ns);
  ASSERT_EQ(taken.outcome, DriverQueue::Outcome::kDriver);
  EXPECT_EQ(q.Size(), 0);
  EXPECT_EQ(q.GetWithTimeout(10ms).outcome, DriverQueue::Outcome::kTimeout);
  EXPECT_EQ(q.Size(), 0) << "a time-out leaves the idle count alone";
  // Put makes the instance idle again but does not count it as a new member, so Add, a take and
  // Put leave one member and not two.
  q.Put(taken.driver);
  EXPECT_EQ(q.Size(), 1);
  EXPECT_EQ(q.Members(), 1);
}

TEST(DriverQueue, CloseReleasesWaitingAndLaterTakers) {
  DriverQueue q;
  // The result does not depend on whether the taker or the instance comes first: one is handed
  // over directly, the other is found idle.
  auto lend = std::async(std::launch::async, [&] { return q.GetWithTimeout(30s).outcome; });
  q.Add(NewFake("a"));
  ASSERT_EQ(lend.get(), DriverQueue::Outcome::kDriver);  // "a" is now lent out
  auto lender = std::async(std::launch::async, [&] { return q.GetWithTimeout(30s).outcome; });
  // This waits only because "a" still counts as a member, although the thread that took it has let
  // its pointer go. With no member left, TakeBack would return kNone at once and never be in line
  // for Close to release.
  auto taker = std::async(std::launch::async, [&] { return q.TakeBack().outcome; });
  ASSERT_TRUE(Eventually([&] { return q.Waiters() == 2; }));
  q.Close();
  EXPECT_EQ(lender.get(), DriverQueue::Outcome::kClosed);
  EXPECT_EQ(taker.get(), DriverQueue::Outcome::kClosed);
  EXPECT_EQ(q.GetWithTimeout(30s).outcome, DriverQueue::Outcome::kClosed);
  EXPECT_EQ(q.TakeBack().outcome, DriverQueue::Outcome::kClosed);
  q.Close();  // idempotent
}

TEST(DriverQueue, TakeBackWaitsForALentMemberOrItsLoss) {
  struct Case {
    const char* name;
    bool hand_back;  // else the lent member is dropped
    DriverQueue::Outcome want;
  } cases[] = {
      {"handed back", true, DriverQueue::Outcome::kDriver},
      {"dropped", false, DriverQueue::Outcome::kNone},
  };
  // Put hands the instance to the waiting taker and lowers the member count from 1 to 0, because
  // that taker keeps it for good. Drop lowers the same count without an instance, and on reaching
  // 0 releases the taker with kNone. Both end with no members, so a further TakeBack returns
  // without waiting.
  for (const auto& c : cases) {
    DriverQueue q;
    q.Add(NewFake("a"));
    auto lent = q.GetWithTimeout(0ns);
    ASSERT_TRUE(lent.driver) << c.name;
    auto taker = std::async(std::launch::async, [&] { return q.TakeBack().outcome; });
    ASSERT_TRUE(Eventually([&] { return q.Waiters() == 1; })) << c.name;
    if (c.hand_back) {
      q.Put(lent.driver);
    } else {
      q.Drop();
    }
    EXPECT_EQ(taker.get(), c.want) << c.name;
    EXPECT_EQ(q.Members(), 0) << c.name;
    EXPECT_EQ(q.TakeBack().outcome, DriverQueue::Outcome::kNone) << c.name;
  }
}

TEST(DriverQueue, AnInstanceIsLentToOneTakerAtATime) {
  DriverQueue q;
  constexpr int kDrivers = 2, kThreads = 8, kRounds = 2000;
  std::vector<std::shared_ptr<FakeDriver>> drivers;
  for (int i = 0; i < kDrivers; ++i) {
    drivers.push_back(std::make_shared<FakeDriver>("d" + std::to_string(i)));
    q.Add(drivers.back());
  }
  std::atomic<int> overlaps{0}, served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto taken = q.GetWithTimeout(30s);
        // An unserved round is skipped rather than dereferencing null. It leaves `served` short of
        // 16000, so the check at the end still fails.
        if (!taken.driver) continue;
        auto& fake = Fake(*taken.driver);
        // A previous value other than 0 means another thread is between its own add and subtract
        // on the same instance. With eight threads for two instances, takers often have to wait,
        // so direct hand-offs are tested along with idle takes.
        if (fake.busy.fetch_add(1) != 0) overlaps.fetch_add(1);
        fake.busy.fetch_sub(1);
        served.fetch_add(1);
        q.Put(std::move(taken.driver));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(served.load(), kThreads * kRounds);
  EXPECT_EQ(q.Size(), kDrivers);
}

// ---------------------------------------------------------------------------------------------
// Pool

TEST_F(PoolTest, StartMakesOneInstanceWhateverTheCpuCount) {
  for (int64_t max : {int64_t{1}, int64_t{3}, int64_t{64}, DefaultMaxInstancesPerDriver()}) {
    // The factory numbers and counts instances by this list. Without clearing it, the second round
    // would find two made, and Made(0) would still be the previous pool's instance.
    made.clear();
    NewPool(max);
    EXPECT_EQ(pool->State().wanted(), 0) << "a new pool starts nothing";
    ASSERT_FALSE(pool->Start());
    auto state = pool->State();
    EXPECT_EQ(state.wanted(), 1) << "max " << max;
    EXPECT_EQ(state.running(), 1) << "max " << max;
    EXPECT_EQ(MadeCount(), 1) << "max " << max;
    EXPECT_EQ(pool->Start().Text(), "driver pool already started");
    // Each round stops its own pool, as TearDown sees only the last one.
    ASSERT_FALSE(pool->Stop());
    EXPECT_EQ(Made(0)->stops.load(), 1);
  }
}

TEST_F(PoolTest, NewPoolDefaults) {
  auto p = NewDriverPool([]() -> errors::Result<std::shared_ptr<Driver>> {
    return errors::Fail(errors::Error::Plain("unused"));
  });
  EXPECT_EQ(p->Timeout(), 5s);
  EXPECT_EQ(p->Logger().level(), server::Level::Info);
  EXPECT_EQ(p->Logger().format(), server::Format::Text);
  EXPECT_EQ(DefaultScalingPeriod, 100ms);
  EXPECT_TRUE(p->Current().empty());
  ASSERT_FALSE(p->Stop()) << "a pool never started stops at once";
}

class PoolGrowthTest : public PoolTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(PoolGrowthTest, GrowsByOnePerLookUpToTheMaximumUnderWaitingRequests) {
  // With a maximum of 3, one request runs and four wait. The first look averages the samples 0 and
  // 4 to 2, enough to grow, and the looks expect 2, 3, 3 and 3 instances. The extra look shows
  // that the limit holds while requests are still waiting.
  const int64_t max = GetParam();
  NewPool(max);
  ASSERT_FALSE(pool->Start());
  // One request on the only instance and max+1 more waiting: waiters remain at the maximum.
  std::vector<std::future<errors::Error>> requests;
  requests.push_back(HeldRequest());
  gate.WaitEntered(1);
  for (int64_t i = 0; i <= max; ++i) requests.push_back(HeldRequest());
  ASSERT_TRUE(Eventually([&] { return pool->State().waiting() == max + 1; }));

  for (int64_t look = 1; look <= max + 1; ++look) {
    ticker->Tick();
    int64_t want = std::min(look + 1, max);
    EXPECT_EQ(pool->State().wanted(), want) << "look " << look;
    // Tick returns when the look has ended, but the request that was served still has to wake up
    // on its own thread. Waiting for it here keeps the next look from starting in the middle of
    // that.
    gate.WaitEntered(static_cast<int>(want));  // each new instance went to a waiting request
  }
  EXPECT_EQ(MadeCount(), max);
  EXPECT_EQ(Logged("debug", "scaling driver pool from 1 instance(s) to 2 instance(s)"), max > 1);

  gate.Open();
  for (auto& r : requests) EXPECT_FALSE(r.get());
  // The one request that ran first plus the max + 1 that waited.
  EXPECT_EQ(pool->State().success(), max + 2);
}

INSTANTIATE_TEST_SUITE_P(Max, PoolGrowthTest,
                         ::testing::Values(int64_t{1}, int64_t{3}, DefaultMaxInstancesPerDriver()));

TEST_F(PoolTest, IdlePoolShrinksToOneAndNeverToZero) {
  NewPool(8);
  ASSERT_FALSE(pool->Start());
  ASSERT_FALSE(PoolTestPeer::SetInstances(*pool, 4));
  ASSERT_EQ(pool->State().wanted(), 4);
  // Loads seen: 0 (at Start), then minus the idle count: [0,-4] -> -2, [.., -3] -> -2, ...
  for (int64_t want : {3, 2, 1, 1, 1, 1}) {
    // The third look averages 0, -4, -3 and -2: -9 over four truncates to -2, which removes
    // ceil(1) = 1 and leaves one instance. Later averages are still negative, but the policy does
    // not go below one.
    ticker->Tick();
    EXPECT_EQ(pool->State().wanted(), want);
  }
  EXPECT_EQ(pool->State().running(), 1);
  EXPECT_EQ(pool->Current().size(), 1u);
  int stopped = 0;
  // Summed over all four, so the test does not depend on which instance the pool keeps.
  for (int i = 0; i < 4; ++i) stopped += Made(i)->stops.load();
  EXPECT_EQ(stopped, 3);
  EXPECT_TRUE(Logged("debug", "scaling driver pool from 4 instance(s) to 3 instance(s)"));
}

TEST_F(PoolTest, TimeOutWhenAllInstancesAreBusy) {
  NewPool(4, 50ms);
  ASSERT_FALSE(pool->Start());
  auto held = HeldRequest();
  gate.WaitEntered(1);

  auto err = pool->Execute([](Driver&) { return errors::Error(); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(ErrPoolTimeout.Is(err));
  EXPECT_EQ(err.Text(), "timeout, all drivers are busy");
  EXPECT_EQ(pool->State().errors(), 1);
  EXPECT_EQ(pool->State().waiting(), 0);
  EXPECT_TRUE(
      Logged("warning", "unable to allocate a driver instance: timeout, all drivers are busy"));

  gate.Open();
  EXPECT_FALSE(held.get());
  EXPECT_EQ(pool->State().success(), 1);
}

TEST_F(PoolTest, FunctionErrorIsReturnedCountedAndTheInstanceComesBack) {
  NewPool(4, 1s);
  ASSERT_FALSE(pool->Start());
  std::string first;
  auto err = pool->Execute([&](Driver& d) {
    first = d.ID();
    return errors::Error::Plain("parse failed");
  });
  EXPECT_EQ(err.Text(), "parse failed");
  std::string second;
  EXPECT_FALSE(pool->Execute([&](Driver& d) {
    second = d.ID();
    return errors::Error();
  }));
  // Only one instance exists and no look runs in between, so the same id shows that it was handed
  // back after the error. An ordinary error costs the request, not the instance; giving the
  // instance up takes ErrInstanceAbandoned.
  EXPECT_EQ(first, second);
  auto state = pool->State();
  EXPECT_EQ(state.errors(), 1);
  EXPECT_EQ(state.success(), 1);
  EXPECT_EQ(state.wanted(), 1);
}

TEST_F(PoolTest, ThrowingFunctionStillHandsTheInstanceBack) {
  NewPool(4, 1s);
  ASSERT_FALSE(pool->Start());
  EXPECT_THROW(pool->Execute([](Driver&) -> errors::Error { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // Succeeds only if the exception did not keep the only instance lent out; otherwise this request
  // would run into the one-second time-out.
  EXPECT_FALSE(pool->Execute([](Driver&) { return errors::Error(); }));
}

// A request whose call may still run on its instance gives the instance up: it is killed at once
// and never lent again, and the next look of the scaling task makes another in its place.
TEST_F(PoolTest, AnAbandonedInstanceIsKilledAndReplaced) {
  NewPool(4, 5s);
  ASSERT_FALSE(pool->Start());
  auto err = pool->Execute(
      [](Driver&) { return ErrInstanceAbandoned.Wrap(errors::Error::Plain("deadline exceeded")); });
  EXPECT_TRUE(ErrInstanceAbandoned.Is(err));
  EXPECT_EQ(err.Text(), "driver instance abandoned: deadline exceeded");
  EXPECT_EQ(Made(0)->kills.load(), 1);
  EXPECT_EQ(Made(0)->stops.load(), 0);
  EXPECT_TRUE(pool->Current().empty());
  auto state = pool->State();
  EXPECT_EQ(state.wanted(), 0);
  EXPECT_EQ(state.errors(), 1);
  EXPECT_TRUE(Logged("warning",
                     "killing driver instance driver-0, which may still be busy: driver instance "
                     "abandoned: deadline exceeded"));

  // Nobody is waiting, so it is the policy's minimum of one, not load, that asks for the
  // replacement. One instance was made before, hence the id "driver-1" below.
  ticker->Tick();
  ASSERT_EQ(MadeCount(), 2);
  std::string ran_on;
  EXPECT_FALSE(pool->Execute([&](Driver& d) {
    ran_on = d.ID();
    return errors::Error();
  }));
  EXPECT_EQ(ran_on, "driver-1");
}

TEST_F(PoolTest, AnAbandonedInstanceThatCannotBeKilledIsKeptAsideUntilStop) {
  NewPool(4, 30ms);
  ASSERT_FALSE(pool->Start());
  Made(0)->kill_fails = true;
  auto err = pool->Execute([](Driver&) { return ErrInstanceAbandoned.New(); });
  EXPECT_TRUE(ErrInstanceAbandoned.Is(err));
  EXPECT_TRUE(Logged("error", "error killing driver instance driver-0: cannot kill"));
  EXPECT_EQ(pool->Current().size(), 1u) << "still listed";
  EXPECT_TRUE(ErrPoolTimeout.Is(pool->Execute([](Driver&) { return errors::Error(); })))
      << "never lent again";
  // The instance has left the line of lendable ones but not the pool's list, so Stop finds it
  // there and stops it without waiting for a hand-back.
  ASSERT_FALSE(pool->Stop());
  EXPECT_EQ(Made(0)->stops.load(), 1) << "Stop deals with it";
  EXPECT_TRUE(pool->Current().empty());
}

// A request whose caller gives up before the pool's time-out waits no longer than that.
TEST_F(PoolTest, TheWaitForAnInstanceEndsAtTheRequestsDeadline) {
  // With a pool time-out of an hour, only the request's own 20 ms deadline can end the wait.
  NewPool(4, std::chrono::hours(1));
  ASSERT_FALSE(pool->Start());
  auto held = HeldRequest();
  gate.WaitEntered(1);
  auto err = pool->Execute([](Driver&) { return errors::Error(); },
                           std::chrono::steady_clock::now() + 20ms);
  EXPECT_TRUE(ErrPoolTimeout.Is(err));
  EXPECT_EQ(pool->State().waiting(), 0);
  gate.Open();
  EXPECT_FALSE(held.get());
  // A deadline already past still takes an instance that is idle.
  EXPECT_FALSE(pool->Execute([](Driver&) { return errors::Error(); },
                             std::chrono::steady_clock::now() - 1s));
}

// Execute in parts, for a call that runs elsewhere: the same lending, waits and accounting.
TEST_F(PoolTest, LendingInPartsWaitsOnlyWhenAskedAndCountsAsExecuteDoes) {
  NewPool(4, 5s);
  ASSERT_FALSE(pool->Start());
  auto lent = pool->TryAcquire();
  ASSERT_TRUE(lent && *lent);
  EXPECT_EQ((*lent)->ID(), "driver-0");

  // Busy: TryAcquire returns at once with nothing and counts nothing; Acquire waits until the
  // deadline.
  auto none = pool->TryAcquire();
  // Two levels to check: an empty result is an error, while a result holding null just says that
  // no instance was available.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  auto timed_out = pool->Acquire(std::chrono::steady_clock::now() + 20ms);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(ErrPoolTimeout.Is(timed_out.error()));
  EXPECT_EQ(pool->State().errors(), 1);
  EXPECT_EQ(pool->State().waiting(), 0);

  EXPECT_EQ(pool->Release(*std::move(lent), errors::Error::Plain("parse failed")).Text(),
            "parse failed");
  lent = pool->Acquire();
  ASSERT_TRUE(lent && *lent) << "handed back after a failed call";
  EXPECT_FALSE(pool->Release(*std::move(lent), {}));
  // The Acquire that timed out and the call released with "parse failed"; the TryAcquire that
  // found nothing added none.
  EXPECT_EQ(pool->State().errors(), 2);
  EXPECT_EQ(pool->State().success(), 1);

  // Given up: killed, never lent again.
  lent = pool->TryAcquire();
  ASSERT_TRUE(lent && *lent);
  EXPECT_TRUE(ErrInstanceAbandoned.Is(pool->Release(*std::move(lent), ErrInstanceAbandoned.New())));
  EXPECT_EQ(Made(0)->kills.load(), 1);
  EXPECT_TRUE(pool->Current().empty());
  EXPECT_EQ(pool->State().wanted(), 0);

  // An idle instance found stopped is removed before TryAcquire returns.
  ticker->Tick();
  ASSERT_EQ(MadeCount(), 2);
  Made(1)->status = STOPPED;
  none = pool->TryAcquire();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(pool->State().exited(), 1);
  EXPECT_EQ(Made(1)->stops.load(), 1);
  EXPECT_TRUE(pool->Current().empty());
}

// One acquisition that waits without a thread, and what it ended with.
struct AsyncTake {
  using Lent = errors::Result<std::shared_ptr<Driver>>;

  void Start(DriverPool& pool, std::chrono::steady_clock::time_point deadline =
                                   std::chrono::steady_clock::time_point::max()) {
    // The callback refers to this object, so it has to stay alive until its wait has ended or been
    // withdrawn. It serves for a single acquisition, since the promise can be set and the future
    // read only once.
    pool.AcquireAsync(&waiter, deadline, [this](Lent lent) {
      // Written before the promise is set, so whoever has seen the future become ready can read it
      // without a lock.
      thread = std::this_thread::get_id();
      calls.fetch_add(1);
      result.set_value(std::move(lent));
    });
  }
  bool Ended() { return ended.wait_for(0s) == std::future_status::ready; }
  // What it ended with, waiting up to 10 s for it; a time-out error when it did not end.
  Lent Get() {
    // Bounded, so that a callback that never comes shows up as a failed check and not as a hanging
    // test.
    if (ended.wait_for(10s) != std::future_status::ready) {
      return errors::Fail(errors::Error::Plain("still waiting"));
    }
    return ended.get();
  }

  DriverPool::Waiter waiter;
  std::promise<Lent> result;
  // Has to stay below `result`: members are initialised in the order they are declared, and this
  // one is obtained from the promise.
  std::future<Lent> ended = result.get_future();
  std::atomic<int> calls{0};
  std::thread::id thread;  // where it ended; read once `ended` is ready
};

// Folds the three possible outcomes, an error, null and an instance, into one string, so that a
// single comparison also prints what went wrong.
std::string LentID(const AsyncTake::Lent& lent) {
  if (!lent) return "error: " + lent.error().Text();
  return *lent ? (*lent)->ID() : "null";
}

// A returned instance goes to the longest-waiting request, whether it waits on a thread or not,
// and the asynchronous one is served on the returning thread.
TEST_F(PoolTest, AsynchronousAndBlockingTakersAreServedInTheOrderTheyCame) {
  NewPool(4, 5s);
  ASSERT_FALSE(pool->Start());
  AsyncTake idle;
  idle.Start(*pool);
  ASSERT_TRUE(idle.Ended()) << "an idle instance is lent before AcquireAsync returns";
  EXPECT_EQ(idle.thread, std::this_thread::get_id());
  auto held = idle.Get();
  ASSERT_EQ(LentID(held), "driver-0");

  AsyncTake first, third;
  first.Start(*pool);
  auto second = std::async(std::launch::async, [&] { return pool->Acquire(); });
  // The blocking request joins the line on its own thread, so the third must not start before two
  // takers are linked; otherwise it could overtake the second.
  ASSERT_TRUE(Eventually([&] { return PoolTestPeer::QueueWaiters(*pool) == 2; }));
  third.Start(*pool);
  EXPECT_EQ(pool->State().waiting(), 3);
  EXPECT_FALSE(first.Ended() || third.Ended());

  EXPECT_FALSE(pool->Release(*std::move(held), {}));
  // Checked without waiting: Release hands the instance to the head of the line and runs the
  // callback before it returns. The second request blocks on another thread, so its result has to
  // be waited for.
  ASSERT_TRUE(first.Ended());
  EXPECT_EQ(first.thread, std::this_thread::get_id());
  auto lent = first.Get();
  ASSERT_EQ(LentID(lent), "driver-0");
  EXPECT_FALSE(third.Ended());

  EXPECT_FALSE(pool->Release(*std::move(lent), {}));
  lent = second.get();
  ASSERT_EQ(LentID(lent), "driver-0");
  EXPECT_FALSE(third.Ended());

  EXPECT_FALSE(pool->Release(*std::move(lent), {}));
  lent = third.Get();
  ASSERT_EQ(LentID(lent), "driver-0");
  EXPECT_FALSE(pool->Release(*std::move(lent), {}));
  EXPECT_EQ(pool->State().waiting(), 0);
  // The four releases without an error: the idle take, then the first, second and third request.
  EXPECT_EQ(pool->State().success(), 4);
  for (auto* take : {&idle, &first, &third}) EXPECT_EQ(take->calls.load(), 1);
}

// The wait ends at the pool's time-out or the request's deadline, whichever comes first, with
// the pool's error and count; a later, earlier deadline is kept too.
TEST_F(PoolTest, AnAsynchronousWaitTimesOutWithThePoolsError) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds pool_timeout;
    std::chrono::nanoseconds deadline;  // from now; zero for none
  } cases[] = {
      {"the pool's time-out", 50ms, 0ns},
      {"the request's deadline", std::chrono::hours(1), 50ms},
  };
  for (const auto& c : cases) {
    errors::Result<std::shared_ptr<Driver>> held = StartBusy(c.pool_timeout);
    ASSERT_TRUE(*held) << c.name;

    // Waits for longer than the case's limit, and counts as waiting meanwhile.
    AsyncTake patient;
    patient.Start(*pool, std::chrono::steady_clock::now() + std::chrono::hours(2));
    AsyncTake take;
    // In the second case the patient wait is limited by the pool's hour, so this 50 ms deadline is
    // a new earliest one and the expiry thread has to be woken for it. If it slept on, the call
    // would not come within the 10 s that Get allows.
    take.Start(*pool, c.deadline == 0ns ? std::chrono::steady_clock::time_point::max()
                                        : std::chrono::steady_clock::now() + c.deadline);
    EXPECT_EQ(pool->State().waiting(), 2) << c.name;
    auto lent = take.Get();
    ASSERT_FALSE(lent) << c.name;
    EXPECT_TRUE(ErrPoolTimeout.Is(lent.error())) << c.name;
    EXPECT_EQ(lent.error().Text(), "timeout, all drivers are busy") << c.name;
    EXPECT_NE(take.thread, std::this_thread::get_id()) << c.name;
    EXPECT_TRUE(
        Logged("warning", "unable to allocate a driver instance: timeout, all drivers are busy"))
        << c.name;

    // Remembered rather than written out, because `made` is not cleared between the cases: the
    // second pool's instance is not "driver-0".
    const std::string held_id = (*held)->ID();
    if (c.pool_timeout == 50ms) {
      // The pool's time-out is the longer wait's limit too.
      EXPECT_TRUE(ErrPoolTimeout.Is(patient.Get().error())) << c.name;
      EXPECT_EQ(pool->State().errors(), 2) << c.name;
    } else {
      EXPECT_EQ(pool->State().errors(), 1) << c.name;
      EXPECT_EQ(pool->State().waiting(), 1) << c.name;
      // The first wait has left the line by timing out, so the released instance goes to the
      // patient one, which is still waiting.
      EXPECT_FALSE(pool->Release(*std::move(held), {})) << c.name;
      held = patient.Get();
      ASSERT_EQ(LentID(held), held_id) << c.name;
    }
    EXPECT_EQ(pool->State().waiting(), 0) << c.name;
    EXPECT_FALSE(pool->Release(*std::move(held), {})) << c.name;
    ASSERT_FALSE(pool->Stop()) << c.name;
  }
}

TEST_F(PoolTest, StopFailsEveryWaitingRequest) {
  NewPool(4, std::chrono::hours(1));
  ASSERT_FALSE(pool->Start());
  // The only instance is given up: nothing will be handed back, and the test's ticker adds none.
  auto lent = pool->TryAcquire();
  ASSERT_TRUE(lent && *lent);
  pool->Release(*std::move(lent), ErrInstanceAbandoned.New());
  // Giving the instance up has already counted as an error, so the test compares with this value
  // and not with zero.
  const int64_t errors_before = pool->State().errors();

  AsyncTake first, second;
  first.Start(*pool);
  auto blocking = std::async(std::launch::async, [&] { return pool->Acquire(); });
  ASSERT_TRUE(Eventually([&] { return PoolTestPeer::QueueWaiters(*pool) == 2; }));
  second.Start(*pool);

  // No member is left to take back, so Stop does not wait for an instance. Closing the queue then
  // ends all three waits, and the two asynchronous ones are called back on this thread.
  ASSERT_FALSE(pool->Stop());
  for (AsyncTake* take : {&first, &second}) {
    auto ended = take->Get();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ErrPoolClosed.Is(ended.error())) << ended.error().Text();
    EXPECT_EQ(ended.error().Text(), "driver pool already closed");
    EXPECT_EQ(take->thread, std::this_thread::get_id()) << "failed by Stop itself";
  }
  EXPECT_TRUE(ErrPoolClosed.Is(blocking.get().error()));
  EXPECT_EQ(pool->State().waiting(), 0);
  EXPECT_EQ(pool->State().errors(), errors_before) << "a closed pool's refusals are not counted";

  AsyncTake late;
  late.Start(*pool);
  ASSERT_TRUE(late.Ended()) << "refused at once";
  EXPECT_TRUE(ErrPoolClosed.Is(late.Get().error()));
}

TEST_F(PoolTest, AWithdrawnWaiterGetsNothingAndTheInstanceStaysAvailable) {
  errors::Result<std::shared_ptr<Driver>> held = StartBusy();
  ASSERT_TRUE(*held);

  AsyncTake withdrawn, next;
  EXPECT_FALSE(pool->Withdraw(&withdrawn.waiter)) << "not in line yet";
  withdrawn.Start(*pool);
  next.Start(*pool);
  EXPECT_TRUE(pool->Withdraw(&withdrawn.waiter));
  EXPECT_FALSE(pool->Withdraw(&withdrawn.waiter)) << "only once";
  EXPECT_EQ(pool->State().waiting(), 1);

  EXPECT_FALSE(pool->Release(*std::move(held), {}));
  // The withdrawn request was at the head of the line. That the instance arrives here shows it was
  // really unlinked and did not swallow the hand-off.
  auto lent = next.Get();
  ASSERT_EQ(LentID(lent), "driver-0");
  EXPECT_FALSE(pool->Withdraw(&next.waiter)) << "served already";
  EXPECT_FALSE(pool->Release(*std::move(lent), {}));

  // Withdrawn again with nobody else in line: the instance handed back stays idle.
  lent = pool->TryAcquire();
  ASSERT_TRUE(lent && *lent);
  AsyncTake alone;
  alone.Start(*pool);
  EXPECT_TRUE(pool->Withdraw(&alone.waiter));
  EXPECT_FALSE(pool->Release(*std::move(lent), {}));
  lent = pool->TryAcquire();
  ASSERT_TRUE(lent && *lent) << "the instance is idle again";
  EXPECT_FALSE(pool->Release(*std::move(lent), {}));

  // Withdraw ends the wait without a call, so neither future may ever become ready, not even after
  // instances were handed back.
  EXPECT_FALSE(withdrawn.Ended());
  EXPECT_FALSE(alone.Ended());
  EXPECT_EQ(pool->State().waiting(), 0);
  EXPECT_EQ(pool->State().errors(), 0);
}

TEST_F(PoolTest, AScaleUpServesAWaitingRequest) {
  errors::Result<std::shared_ptr<Driver>> held = StartBusy();
  ASSERT_TRUE(*held);
  AsyncTake first, second;
  first.Start(*pool);
  second.Start(*pool);
  // The samples are 0 from Start and 2 now; their average of 1 is just enough to add one instance.
  ticker->Tick();  // load 2: one more instance, handed straight to the first waiting request
  ASSERT_TRUE(first.Ended());
  EXPECT_FALSE(second.Ended());
  auto lent = first.Get();
  EXPECT_EQ(LentID(lent), "driver-1");
  EXPECT_NE(first.thread, std::this_thread::get_id()) << "served on the scaling task";
  // Passes driver-1 on to the second request, while driver-0 is still lent to the test.
  EXPECT_FALSE(pool->Release(*std::move(lent), {}));
  lent = second.Get();
  EXPECT_EQ(LentID(lent), "driver-1");
  EXPECT_FALSE(pool->Release(*std::move(lent), {}));
  EXPECT_FALSE(pool->Release(*std::move(held), {}));
}

// An instance handed to a waiting request but found stopped is removed, and the request waits
// again for the next one.
TEST_F(PoolTest, AnAsynchronousWaitSkipsAnExitedInstance) {
  NewPool(4, 5s);
  std::string held_id;
  std::future<errors::Error> held;
  std::shared_ptr<FakeDriver> other;
  ASSERT_NO_FATAL_FAILURE(HoldOneAndStopTheOther(&held_id, &held, &other));
  AsyncTake take;
  take.Start(*pool);
  EXPECT_FALSE(take.Ended());
  // By the time AcquireAsync returns, the request has been given the stopped instance, had it
  // removed and joined the line again. A blocking request differs: it removes the stopped instance
  // only after it has run.
  EXPECT_EQ(other->stops.load(), 1);
  EXPECT_EQ(pool->State().exited(), 1);
  EXPECT_EQ(pool->State().waiting(), 1);

  gate.Open();
  EXPECT_FALSE(held.get());
  auto lent = take.Get();
  EXPECT_EQ(LentID(lent), held_id);
  EXPECT_FALSE(pool->Release(*std::move(lent), {}));
  EXPECT_EQ(CurrentIDs(), std::set<std::string>{held_id});
}

TEST_F(PoolTest, StoppedPoolRefusesWork) {
  NewPool();
  ASSERT_FALSE(pool->Start());
  ASSERT_FALSE(pool->Stop());
  EXPECT_EQ(Made(0)->stops.load(), 1);
  EXPECT_TRUE(pool->Current().empty());

  bool ran = false;
  auto err = pool->Execute([&](Driver&) {
    ran = true;
    return errors::Error();
  });
  EXPECT_EQ(err.Text(), "driver pool already closed");
  EXPECT_TRUE(ErrPoolClosed.Is(err));
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool->State().errors(), 0) << "a closed pool's refusals are not counted";
  EXPECT_EQ(pool->Stop().Text(), "driver pool already closed");
  EXPECT_EQ(pool->Start().Text(), "driver pool already closed");
}

TEST_F(PoolTest, FailedStartLeavesNoInstanceAndNoScalingTask) {
  struct Case {
    const char* name;
    int64_t wanted;  // instances Start asks for
    int fail_after;  // factory calls that succeed
  } cases[] = {
      {"first instance fails", 1, 0},
      {"third of three fails", 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    made.clear();
    // Set after the list is cleared and before Start calls the factory. In the second case two
    // instances are made and the third call fails, so Start has to stop the two it already had.
    fail_after = c.fail_after;
    NewPool(4, 30ms);
    pool->SetScalingPolicy(std::make_unique<FixedPolicy>(c.wanted));
    auto err = pool->Start();
    EXPECT_EQ(err.Text(), "no container for you");
    EXPECT_EQ(pool->State().wanted(), 0);
    EXPECT_TRUE(pool->Current().empty());
    for (int i = 0; i < MadeCount(); ++i) EXPECT_EQ(Made(i)->stops.load(), 1);
    EXPECT_EQ(ticker->Waits(), 0) << "no scaling task";

    EXPECT_TRUE(ErrPoolTimeout.Is(pool->Execute([](Driver&) { return errors::Error(); })));
    // A request still waiting when the pool stops is told so at once.
    pool->SetTimeout(30s);
    auto waiting = Request();
    ASSERT_TRUE(Eventually([&] { return PoolTestPeer::QueueWaiters(*pool) == 1; }));
    ASSERT_FALSE(pool->Stop());
    EXPECT_TRUE(ErrPoolClosed.Is(waiting.get()));
  }
}

TEST_F(PoolTest, GrowthFailureIsLoggedAndTriedAgain) {
  fail_after = 1;
  NewPool(4, 5s);
  ASSERT_FALSE(pool->Start());
  auto held = HeldRequest();
  gate.WaitEntered(1);
  auto waiting = HeldRequest();
  ASSERT_TRUE(Eventually([&] { return pool->State().waiting() == 1; }));
  // One waiting request: the average load is k/(k+1) until the first sample (0, taken at Start)
  // leaves the ten-look window, so the tenth look is the first to grow the pool.
  for (int look = 1; look <= 9; ++look) ticker->Tick();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(factory_failures, 0);
  }
  ticker->Tick();
  ticker->Tick();
  EXPECT_TRUE(Logged("error", "error re-scaling pool: no container for you"));
  EXPECT_EQ(pool->State().wanted(), 1);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(factory_failures, 2) << "each look tries again";
    // Changed under the lock, because the factory reads it on the scaling task.
    fail_after = -1;
  }
  ticker->Tick();
  EXPECT_EQ(pool->State().wanted(), 2);
  gate.Open();
  EXPECT_FALSE(held.get());
  EXPECT_FALSE(waiting.get());
}

TEST_F(PoolTest, ExitedInstanceIsSkippedCountedAndRemovedAfterTheRequest) {
  NewPool(4, 5s);
  std::string held_id;
  std::future<errors::Error> held;
  std::shared_ptr<FakeDriver> other;
  ASSERT_NO_FATAL_FAILURE(HoldOneAndStopTheOther(&held_id, &held, &other));

  std::string ran_on;
  auto retried = Request([&](Driver& d) {
    ran_on = d.ID();
    return errors::Error();
  });
  // The request found the stopped instance and waits again; the instance is still listed.
  ASSERT_TRUE(Eventually([&] { return other->status_reads.load() == 1; }));
  // The status read alone would be too early: the request must also be back in line before the
  // list and the count are checked.
  ASSERT_TRUE(Eventually([&] { return PoolTestPeer::QueueWaiters(*pool) == 1; }));
  EXPECT_EQ(CurrentIDs().count(other->ID()), 1u);
  EXPECT_EQ(pool->State().wanted(), 1) << "an instance that will not come back is not counted";

  gate.Open();
  EXPECT_FALSE(held.get());
  EXPECT_FALSE(retried.get());
  EXPECT_EQ(ran_on, held_id);
  EXPECT_EQ(pool->State().exited(), 1);
  EXPECT_EQ(CurrentIDs(), std::set<std::string>{held_id});
  EXPECT_EQ(other->stops.load(), 1);
  EXPECT_TRUE(Logged("debug", "removing stopped driver"));
  EXPECT_FALSE(other->stopped_while_busy.load());
}

TEST_F(PoolTest, ExitedOnlyInstanceLeavesTheRetryToTimeOut) {
  NewPool(4, 50ms);
  ASSERT_FALSE(pool->Start());
  Made(0)->status = STOPPED;
  Made(0)->stop_fails = true;
  // The request finds the instance stopped, waits again for another and times out after 50 ms. The
  // stopped instance is then to be removed, but its Stop fails, so it stays listed for the pool's
  // own Stop.
  auto err = pool->Execute([](Driver&) { return errors::Error(); });
  EXPECT_TRUE(ErrPoolTimeout.Is(err));
  auto state = pool->State();
  EXPECT_EQ(state.exited(), 1);
  EXPECT_EQ(state.errors(), 1);
  EXPECT_EQ(state.wanted(), 0);
  EXPECT_TRUE(Logged("error", "error removing stopped driver: container would not stop"));
  EXPECT_EQ(pool->Current().size(), 1u) << "an instance that failed to stop stays listed";

  Made(0)->stop_fails = false;
  ASSERT_FALSE(pool->Stop());
  EXPECT_EQ(Made(0)->stops.load(), 1) << "Stop tries it again";
  EXPECT_TRUE(pool->Current().empty());
}

TEST_F(PoolTest, UnreadableStatusFailsTheRequestAndKeepsTheInstanceAside) {
  NewPool(4, 30ms);
  ASSERT_FALSE(pool->Start());
  Made(0)->status_fails = true;
  bool ran = false;
  auto run = [&](Driver&) {
    ran = true;
    return errors::Error();
  };
  EXPECT_EQ(pool->Execute(run).Text(), "cannot read state");
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool->Current().size(), 1u) << "not removed";
  EXPECT_EQ(Made(0)->stops.load(), 0) << "not stopped";
  EXPECT_TRUE(ErrPoolTimeout.Is(pool->Execute(run))) << "not lent again";
  // Still 1 after two requests: the second never got the instance and timed out in line.
  EXPECT_EQ(Made(0)->status_reads.load(), 1);
  EXPECT_EQ(pool->State().wanted(), 0);

  // Stop does not wait for it, and stops it last.
  ASSERT_FALSE(pool->Stop());
  EXPECT_EQ(Made(0)->stops.load(), 1);
  EXPECT_TRUE(pool->Current().empty());
}

TEST_F(PoolTest, StopWaitsForBusyInstancesThenClosesTheQueue) {
  NewPool(4, 5s);
  ASSERT_FALSE(pool->Start());
  ASSERT_FALSE(PoolTestPeer::SetInstances(*pool, 2));
  std::atomic<bool> stop_returned{false}, finished_after_stop{false};
  auto held = [&] {
    return Request([&](Driver&) {
      gate.Enter();
      // Seeing the flag set here would mean that Stop returned while this request was still using
      // its instance.
      if (stop_returned.load()) finished_after_stop = true;
      return errors::Error();
    });
  };
  auto a = held();
  auto b = held();
  gate.WaitEntered(2);

  auto stopped = std::async(std::launch::async, [&] {
    auto err = pool->Stop();
    stop_returned = true;
    return err;
  });
  // Stop is waiting for a busy instance to come back.
  ASSERT_TRUE(Eventually([&] { return PoolTestPeer::QueueWaiters(*pool) == 1; }));
  // Both requests are still at the gate, so neither instance may have been stopped yet.
  EXPECT_EQ(Made(0)->stops.load() + Made(1)->stops.load(), 0);

  gate.Open();
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
  EXPECT_FALSE(finished_after_stop.load());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Made(i)->stops.load(), 1);
    EXPECT_FALSE(Made(i)->stopped_while_busy.load());
  }
  EXPECT_TRUE(pool->Current().empty());
  EXPECT_EQ(pool->State().wanted(), 0);
  EXPECT_TRUE(ErrPoolClosed.Is(pool->Execute([](Driver&) { return errors::Error(); })));
}

TEST_F(PoolTest, StopDoesNotWaitForAnInstanceFoundStoppedDuringItsRetry) {
  NewPool(4, 5s);
  std::string held_id;
  std::future<errors::Error> held;
  std::shared_ptr<FakeDriver> other;
  ASSERT_NO_FATAL_FAILURE(HoldOneAndStopTheOther(&held_id, &held, &other));
  auto retried = Request();
  ASSERT_TRUE(Eventually([&] { return PoolTestPeer::QueueWaiters(*pool) == 1; }));

  auto stopped = std::async(std::launch::async, [&] { return pool->Stop(); });
  // The retried request and behind it Stop, which wants the instance back. When the gate opens,
  // the instance serves the retry first and then goes to Stop. The stopped one no longer counts as
  // a member; if it did, Stop would go on waiting for it.
  ASSERT_TRUE(Eventually([&] { return PoolTestPeer::QueueWaiters(*pool) == 2; }));
  gate.Open();
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE(held.get());
  EXPECT_FALSE(retried.get()) << "the retry was in line before Stop";
  EXPECT_TRUE(pool->Current().empty());
  EXPECT_EQ(pool->State().exited(), 1);
}

TEST_F(PoolTest, ShrinkFailureIsLoggedAndTheInstanceStaysListed) {
  NewPool(8);
  ASSERT_FALSE(pool->Start());
  ASSERT_FALSE(PoolTestPeer::SetInstances(*pool, 2));
  // Both are made to fail, so the test need not know which of them the shrink picks.
  Made(0)->stop_fails = true;
  Made(1)->stop_fails = true;
  ticker->Tick();  // [0, -2]: average -1, shrink by one
  EXPECT_TRUE(Logged("error", "error re-scaling pool: container would not stop"));
  auto state = pool->State();
  // The two counts part here: the instance was taken out of the queue for good, but its failed
  // stop leaves it listed and running.
  EXPECT_EQ(state.wanted(), 1);
  EXPECT_EQ(state.running(), 2);

  auto err = pool->Stop();
  EXPECT_EQ(err.Text(), "container would not stop");
  // The pool is closed even though stopping reported an error, which is also what TearDown counts
  // on.
  EXPECT_EQ(pool->Stop().Text(), "driver pool already closed");
}

TEST_F(PoolTest, NegativeInstanceCountIsRefused) {
  NewPool();
  ASSERT_FALSE(pool->Start());
  auto err = PoolTestPeer::SetInstances(*pool, -1);
  EXPECT_TRUE(ErrNegativeInstances.Is(err));
  EXPECT_EQ(err.Text(), "cannot set instances to negative number");
  EXPECT_EQ(pool->State().wanted(), 1);
}

// Requests that wait on their thread and requests that wait in line without one, side by side.
TEST_F(PoolTest, ConcurrentRequestsWithPeriodicScaling) {
  NewPool(2, 30s);
  // Replaces the hand-driven ticker, so `ticker` must not be used in this test. A look each
  // millisecond lets the pool grow and shrink while requests run.
  pool->SetTicker(NewPeriodicTicker(1ms));
  ASSERT_FALSE(pool->Start());
  constexpr int kThreads = 8, kRounds = 300;
  std::atomic<int> overlaps{0};
  auto use = [&](Driver& d) {
    if (Fake(d).busy.fetch_add(1) != 0) overlaps.fetch_add(1);
    Fake(d).busy.fetch_sub(1);
    return errors::Error();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Odd threads wait without a thread, even ones block, four of each. The choice is captured by
    // value because `t` changes while the threads run.
    threads.emplace_back([&, asynchronous = t % 2 == 1] {
      for (int i = 0; i < kRounds; ++i) {
        errors::Error err;
        if (asynchronous) {
          AsyncTake take;
          take.Start(*pool);
          auto lent = take.Get();
          // The pointer is passed without a move: the order in which arguments are evaluated is
          // not fixed, so a move could empty it before `use` reads it. Both are evaluated before
          // Release is entered, so the instance is handed back after its use.
          err = lent ? pool->Release(*lent, use(**lent)) : lent.error();
        } else {
          err = pool->Execute(use);
        }
        EXPECT_FALSE(err) << err.Text();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(pool->State().success(), kThreads * kRounds);
  ASSERT_FALSE(pool->Stop());
  // Scaling may have made and stopped instances on the way. Each one made has to be stopped
  // exactly once, whether by a look or by the final Stop.
  for (int i = 0; i < MadeCount(); ++i) EXPECT_EQ(Made(i)->stops.load(), 1);
}

}  // namespace
}  // namespace quorle::daemon
