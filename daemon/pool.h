// A pool of running driver instances for one language.
//
// A `DriverPool` lends its instances to requests one at a time. A request calls `Execute` with a
// function; the pool waits, up to `timeout`, for an idle instance, checks that its container still
// runs, runs the function on it and takes it back. A scaling task per started pool looks at the
// pool every 100 ms and grows or shrinks it between one instance and the number of CPUs from the
// balance between waiting requests and idle instances, smoothed over the last ten looks (see
// pool_policy.h). A request whose work does not run on its own thread takes its instance in parts
// instead (Acquire or AcquireAsync, then Release); with AcquireAsync it waits in the same line
// without holding a thread, and is served on the thread that frees an instance. The pool does not
// know how instances are made: it calls the factory its owner gives it, once per instance.
//
// Ownership: the pool owns its instances until it removes them. A pool is shared (the daemon
// keeps it, requests hold it while they run) and lives until its last holder lets go; `Stop`
// ends its scaling task and stops every instance.
//
// Thread safety: after configuration (the setters, which must run before `Start`), every
// operation is safe to call from several threads. Instances change hands only through the
// pool's hand-off queue (pool_queue.h), whose lock is never held while a request's function runs.
// Membership changes run in `Start`, then only on the scaling task, then in `Stop` after that
// task has ended; requests themselves only drop instances found broken. Asynchronous waits that
// outlast their time limit are ended by one expiry thread per started pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "daemon/driver.h"
#include "daemon/pool_policy.h"
#include "daemon/pool_queue.h"
#include "daemon/pool_ticker.h"
#include "errors/error.h"
#include "sdk/server/logger.h"

namespace quorle::daemon {

inline const errors::Kind ErrPoolClosed = errors::NewKind("driver pool already closed");
inline const errors::Kind ErrPoolTimeout = errors::NewKind("timeout, all drivers are busy");
inline const errors::Kind ErrNegativeInstances =
    errors::NewKind("cannot set instances to negative number");
inline const errors::Kind ErrPoolStarted = errors::NewKind("driver pool already started");

// How long a request waits for an idle instance.
inline constexpr std::chrono::nanoseconds DefaultPoolTimeout = std::chrono::seconds(5);
// How often the scaling task looks at the pool.
inline constexpr std::chrono::nanoseconds DefaultScalingPeriod = std::chrono::milliseconds(100);

// The number of logical CPUs this process may run on (its CPU affinity, not the machine's
// count), at least 1. Read once, on the first call; later changes of affinity are not seen.
int64_t DefaultMaxInstancesPerDriver();

// The same, read afresh on every call.
int64_t AvailableCpus();

class DriverPool {
 public:
  // A pool with no instances, the default scaling policy, a 5 s timeout and a logger writing
  // text to standard error at info level. It starts nothing.
  explicit DriverPool(FactoryFunction factory);
  DriverPool(const DriverPool&) = delete;
  DriverPool& operator=(const DriverPool&) = delete;
  // Ends the scaling task if `Stop` has not. Instances still held are released, not stopped.
  ~DriverPool();

  // Configuration; each must be called before Start, if at all.
  void SetScalingPolicy(std::unique_ptr<ScalingPolicy> policy);
  void SetTimeout(std::chrono::nanoseconds timeout);
  void SetLogger(std::shared_ptr<server::Logger> logger);
  // The scaling task's clock: a periodic ticker every DefaultScalingPeriod by default.
  void SetTicker(std::unique_ptr<Ticker> ticker);

  std::chrono::nanoseconds Timeout() const { return timeout_; }
  server::Logger& Logger() const { return *logger_; }

  // Makes the first instances (one, with the default policy) and starts the scaling task. On a
  // factory failure the instances made so far are stopped, no scaling task runs, and the error
  // is returned. Fails with ErrPoolClosed after Stop and with ErrPoolStarted on a second call.
  errors::Error Start();

  // Runs `fn` on an idle instance whose container runs, and takes the instance back when `fn`
  // returns. Returns `fn`'s error, or the pool's own: ErrPoolTimeout when no instance became idle
  // within the timeout (or by `deadline`, if that comes first), ErrPoolClosed once the pool is
  // stopped, or the error met while reading an instance's status (that instance is then neither
  // lent again nor stopped, until `Stop`). Instances whose container has stopped are skipped and
  // removed once the request has ended; each skip starts a new wait. When `fn` gives its instance
  // up (ErrInstanceAbandoned), the instance is killed and forgotten instead of taken back.
  errors::Error Execute(const Function& fn, std::chrono::steady_clock::time_point deadline =
                                                std::chrono::steady_clock::time_point::max());

  // Execute in parts, for a request whose work on the instance does not run on the calling
  // thread (an asynchronous driver call). Acquire lends an instance as Execute does before it
  // runs its function, with the same waits and failures; instances found stopped are removed
  // before it returns. TryAcquire never waits: it lends an instance only if one is idle now, and
  // returns null otherwise. Every instance lent must come back through Release.
  errors::Result<std::shared_ptr<Driver>> Acquire(std::chrono::steady_clock::time_point deadline =
                                                      std::chrono::steady_clock::time_point::max());
  errors::Result<std::shared_ptr<Driver>> TryAcquire();

  // What an asynchronous acquisition ends with: the instance lent, or the error Acquire would
  // return.
  using LendFunction = std::function<void(errors::Result<std::shared_ptr<Driver>>)>;

  // A request's place in line for an instance while it waits without a thread (AcquireAsync).
  // The request owns it, and keeps it alive and unused for another acquisition until its
  // LendFunction has been called or Withdraw has taken it out of line.
  class Waiter final : private DriverQueue::AsyncTaker {
   public:
    Waiter() = default;

   private:
    friend class DriverPool;
    void Settled(DriverQueue::Taken taken) override;

    DriverPool* pool_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
    LendFunction done_;
  };

  // Acquire without holding up the calling thread: the same lending, time limit, failures and
  // counting (a waiting acquisition counts as waiting), with the outcome passed to `done`. `done`
  // is called once, unless Withdraw takes `waiter` out of line first, and never under a lock of
  // the pool: on the calling thread before AcquireAsync returns when an instance is idle or the
  // pool is closed; otherwise, in the order the waits began (blocking Acquire and Execute
  // included), on the thread that makes an instance available (a request handing one back, the
  // scaling task adding one), on the pool's expiry thread with ErrPoolTimeout, or on the thread
  // that stops the pool with ErrPoolClosed. `done` must therefore not block. The time limit is
  // kept once the pool has started.
  void AcquireAsync(Waiter* waiter, std::chrono::steady_clock::time_point deadline,
                    LendFunction done);
  // Takes a waiting acquisition out of line. True when it was waiting: its `done` will never be
  // called. False otherwise: its `done` has been called or is about to be (or AcquireAsync was
  // never called with `waiter`).
  bool Withdraw(Waiter* waiter);
  // Takes back an instance lent by Acquire, TryAcquire or AcquireAsync once its work ended with
  // `err`, as Execute does when its function returns: hands it back to the next request, or kills
  // it when `err` is ErrInstanceAbandoned; counts the outcome. Returns `err`.
  errors::Error Release(std::shared_ptr<Driver> driver, errors::Error err);

  // Every member, idle or busy, in no particular order.
  std::vector<std::shared_ptr<Driver>> Current() const;

  // The pool's counters, each read on its own (not a consistent snapshot).
  DriverPoolState State() const;

  // Ends the scaling task, takes every instance back (waiting for busy ones to be handed back),
  // stops each, and closes the queue so that waiting and later requests fail with ErrPoolClosed.
  // Instances a request gave up on, or that failed to stop earlier, are stopped last. Returns the
  // first failure; when taking instances back fails the queue stays open. A second call fails
  // with ErrPoolClosed.
  errors::Error Stop();

 private:
  friend struct PoolTestPeer;

  // Lends an idle instance whose container runs, waiting until `deadline` (at most the pool's
  // timeout) when `wait`; without `wait`, null when none is idle now. Instances found stopped are
  // no longer counted and are added to `exited`, for the caller to remove.
  errors::Result<std::shared_ptr<Driver>> Take(std::chrono::steady_clock::time_point deadline,
                                               bool wait,
                                               std::vector<std::shared_ptr<Driver>>* exited);
  // What a take from the queue gives a request: the instance, when its container runs, or the
  // pool's error. Nothing for an instance found stopped: it is no longer counted, is added to
  // `exited`, and the request takes again.
  std::optional<errors::Result<std::shared_ptr<Driver>>> Accept(
      DriverQueue::Taken taken, bool wait, std::vector<std::shared_ptr<Driver>>* exited);
  // The end of a wait for `deadline`, at most the pool's time-out from now.
  std::chrono::steady_clock::time_point WaitLimit(
      std::chrono::steady_clock::time_point deadline) const;
  // Puts an asynchronous acquisition in line, or ends it at once.
  void Wait(Waiter* waiter);
  // Ends an asynchronous acquisition's wait with what the queue gave it.
  void Lend(Waiter* waiter, DriverQueue::Taken taken);
  void RemoveExited(const std::vector<std::shared_ptr<Driver>>& exited);
  errors::Error SetInstances(int64_t count);
  errors::Error AddInstances(int64_t count);
  errors::Error RemoveInstances(int64_t count);
  // Stops an instance that is no longer counted (or, with `kill`, ends it at once) and forgets
  // it; one that fails to stop stays a member (listed by Current) and is tried again by Stop.
  errors::Error Remove(const std::shared_ptr<Driver>& driver, bool kill = false);
  // Keeps an instance the pool no longer lends, for Stop to deal with.
  void KeepStray(std::shared_ptr<Driver> driver);
  void Scaling();
  void DoScaling();

  // Configuration, written only before Start.
  std::unique_ptr<ScalingPolicy> policy_;
  std::chrono::nanoseconds timeout_ = DefaultPoolTimeout;
  std::shared_ptr<server::Logger> logger_;
  std::unique_ptr<Ticker> ticker_;
  const FactoryFunction factory_;

  DriverQueue queue_;

  mutable base::Mutex index_mu_;
  // Every member by ID, idle or busy.
  std::unordered_map<std::string, std::shared_ptr<Driver>> index_ GUARDED_BY(index_mu_);
  // Members that are no longer lent: their status could not be read, or they failed to stop.
  std::vector<std::shared_ptr<Driver>> strays_ GUARDED_BY(index_mu_);

  // Held through Start and through the end of Stop's scaling step.
  base::Mutex lifecycle_mu_;
  bool started_ GUARDED_BY(lifecycle_mu_) = false;
  std::thread scaler_ GUARDED_BY(lifecycle_mu_);
  // Ends asynchronous acquisitions that outlast their time limit (DriverQueue::RunExpiry).
  std::thread expirer_ GUARDED_BY(lifecycle_mu_);
  // Set once, by the first Stop.
  std::atomic<bool> closed_{false};

  struct {
    AtomicInt waiting;  // requests waiting for an instance (Execute, Acquire, AcquireAsync)
    AtomicInt success;  // functions that returned no error
    AtomicInt errors;   // allocation time-outs plus functions that returned an error (abandoned
                        // instances included)
    AtomicInt exited;   // instances found not running and removed
  } stats_;
};

// A new pool; see the constructor.
std::shared_ptr<DriverPool> NewDriverPool(FactoryFunction factory);

}  // namespace quorle::daemon
