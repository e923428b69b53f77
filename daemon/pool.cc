/*
 * Lends driver instances to requests and adjusts how many there are to the demand. Blocking
 * requests come through Take, asynchronous ones through Wait and Lend; both give what the queue
 * returns to Accept, which checks the instance's status before it is lent, and a finished request
 * ends in Release. The queue's member count is the number that scaling steers, while index_ also
 * holds instances already dropped from that count but not yet removed. Start fills the pool before
 * it creates the scaling and expiry threads, and Stop joins the scaling thread before it empties
 * the pool, so nothing grows it again meanwhile.
 */
#include "daemon/pool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/scope_guard.h"

namespace quorle::daemon {

int64_t AvailableCpus() {
  // The affinity mask may be larger than the default cpu_set_t on machines with many CPUs: grow
  // it until the kernel accepts it.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      int n = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return n > 0 ? n : 1;
    }
    // errno is saved first because CPU_FREE may change it. EINVAL means the mask was too small, so
    // the loop doubles it (1024, 2048 and so on with glibc); another error goes straight to the
    // count of online CPUs, which ignores affinity.
    int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) break;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

int64_t DefaultMaxInstancesPerDriver() {
  static const int64_t cpus = AvailableCpus();
  return cpus;
}

namespace {

std::shared_ptr<server::Logger> DefaultLogger() {
  auto logger = server::LoggerFactory{"info", "", "text"}.New();
  if (logger) return *std::move(logger);
  return server::NewLoggerTo(
      [](std::string_view line) {
        // Best effort: there is nowhere left to report a failed write to standard error.
        [[maybe_unused]] ssize_t n = write(STDERR_FILENO, line.data(), line.size());
      },
      server::Level::Info, server::Format::Text);
}

}  // namespace

DriverPool::DriverPool(FactoryFunction factory)
    : policy_(NewDefaultScalingPolicy(DefaultMaxInstancesPerDriver())),
      logger_(DefaultLogger()),
      factory_(std::move(factory)) {}

// A joinable std::thread must not be destroyed, so each one still running is told to end and then
// joined. The expiry thread can outlive a Stop that failed while taking instances back, since the
// queue was not closed then.
DriverPool::~DriverPool() {
  base::MutexLock lock(lifecycle_mu_);
  if (scaler_.joinable()) {
    ticker_->Stop();
    scaler_.join();
  }
  if (expirer_.joinable()) {
    queue_.StopExpiry();
    expirer_.join();
  }
}

std::shared_ptr<DriverPool> NewDriverPool(FactoryFunction factory) {
  return std::make_shared<DriverPool>(std::move(factory));
}

void DriverPool::SetScalingPolicy(std::unique_ptr<ScalingPolicy> policy) {
  policy_ = std::move(policy);
}
void DriverPool::SetTimeout(std::chrono::nanoseconds timeout) { timeout_ = timeout; }
void DriverPool::SetLogger(std::shared_ptr<server::Logger> logger) {
  // Null is ignored, which keeps the current logger: the pool dereferences logger_ without a
  // check.
  if (logger) logger_ = std::move(logger);
}
void DriverPool::SetTicker(std::unique_ptr<Ticker> ticker) { ticker_ = std::move(ticker); }

errors::Error DriverPool::Start() {
  base::MutexLock lock(lifecycle_mu_);
  if (closed_.load()) return ErrPoolClosed.New();
  if (started_) return ErrPoolStarted.New();
  started_ = true;

  // With the default chain a load of 0 and a total of 0 leave Aimd at 0, which MinMax raises to 1,
  // so the pool starts with one instance. started_ is already set, so a Start that fails from here
  // on cannot be repeated.
  int64_t n = policy_->Scale(0, 0);
  if (auto err = SetInstances(n)) {
    SetInstances(0);
    return err;
  }
  // The ticker must exist before the scaling thread does, because Scaling waits on it at once.
  if (!ticker_) ticker_ = NewPeriodicTicker(DefaultScalingPeriod);
  scaler_ = std::thread([this] { Scaling(); });
  expirer_ = std::thread([this] { queue_.RunExpiry(); });
  return {};
}

errors::Error DriverPool::Execute(const Function& fn,
                                  std::chrono::steady_clock::time_point deadline) {
  // Instances found stopped are removed once the request has ended, retries included.
  std::vector<std::shared_ptr<Driver>> exited;
  // Guards run in reverse order of declaration, so the lent instance is handed back before the
  // stopped ones are removed. This one also runs when Take fails.
  base::ScopeGuard remove_exited([&] { RemoveExited(exited); });
  auto driver = Take(deadline, true, &exited);
  if (!driver) return driver.error();
  bool released = false;
  // Covers an `fn` that throws: the instance goes back to the queue instead of staying lent for
  // ever. On a normal return Release takes over, and the flag is set first because the pointer is
  // moved from.
  base::ScopeGuard hand_back([&] {
    if (!released) queue_.Put(std::move(*driver));
  });
  errors::Error err = fn(**driver);
  released = true;
  return Release(std::move(*driver), std::move(err));
}

errors::Result<std::shared_ptr<Driver>> DriverPool::Acquire(
    std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<Driver>> exited;
  auto driver = Take(deadline, true, &exited);
  RemoveExited(exited);
  return driver;
}

errors::Result<std::shared_ptr<Driver>> DriverPool::TryAcquire() {
  std::vector<std::shared_ptr<Driver>> exited;
  // The deadline is not read when `wait` is false.
  auto driver = Take(std::chrono::steady_clock::time_point::max(), false, &exited);
  RemoveExited(exited);
  return driver;
}

errors::Result<std::shared_ptr<Driver>> DriverPool::Take(
    std::chrono::steady_clock::time_point deadline, bool wait,
    std::vector<std::shared_ptr<Driver>>* exited) {
  for (;;) {
    DriverQueue::Taken taken;
    if (wait) {
      // Worked out afresh on each turn: the time-out starts again after a stopped instance, but
      // the deadline does not move. With a 5 s time-out and a deadline 2 s away the limit is 2 s;
      // if a stopped instance turns up after 1 s, the next limit is 1 s.
      std::chrono::nanoseconds limit = timeout_;
      if (deadline != std::chrono::steady_clock::time_point::max()) {
        limit = std::min(limit, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    deadline - std::chrono::steady_clock::now()));
      }
      stats_.waiting.Add(1);
      taken = queue_.GetWithTimeout(limit);
      stats_.waiting.Add(-1);
    } else {
      taken = queue_.GetWithTimeout(std::chrono::nanoseconds::zero());
    }
    if (auto lent = Accept(std::move(taken), wait, exited)) return *std::move(lent);
  }
}

std::optional<errors::Result<std::shared_ptr<Driver>>> DriverPool::Accept(
    DriverQueue::Taken taken, bool wait, std::vector<std::shared_ptr<Driver>>* exited) {
  switch (taken.outcome) {
    case DriverQueue::Outcome::kDriver:
      break;
    case DriverQueue::Outcome::kTimeout: {
      // Finding nothing idle is a normal answer for TryAcquire, so it is neither logged nor
      // counted as an error.
      if (!wait) return std::shared_ptr<Driver>();
      auto err = ErrPoolTimeout.New();
      stats_.errors.Add(1);
      logger_->Warningf("unable to allocate a driver instance: %s", err);
      return errors::Fail(err);
    }
    default:
      return errors::Fail(ErrPoolClosed.New());
  }

  std::shared_ptr<Driver>& driver = taken.driver;
  auto status = driver->Status();
  if (!status) {
    // Nothing is known about this instance any more: keep it out of circulation and let Stop
    // deal with it, rather than lend it again or stop a container that may still serve.
    queue_.Drop();
    KeepStray(std::move(driver));
    return errors::Fail(status.error());
  }
  if (*status != ::quorle::server::daemon::protocol::RUNNING) {
    // It will never be handed back; stop counting it now so that neither the scaling task
    // nor Stop waits for it.
    queue_.Drop();
    exited->push_back(std::move(driver));
    return std::nullopt;
  }
  return std::move(driver);
}

std::chrono::steady_clock::time_point DriverPool::WaitLimit(
    std::chrono::steady_clock::time_point deadline) const {
  const auto now = std::chrono::steady_clock::now();
  // Compares with the room left on the clock, because adding a very long time-out to `now` would
  // overflow.
  if (timeout_ >= std::chrono::steady_clock::time_point::max() - now) return deadline;
  return std::min(deadline,
                  now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout_));
}

void DriverPool::AcquireAsync(Waiter* waiter, std::chrono::steady_clock::time_point deadline,
                              LendFunction done) {
  // All fields are set before Wait, since another thread may settle the waiter as soon as it is in
  // line.
  waiter->pool_ = this;
  waiter->deadline_ = deadline;
  waiter->done_ = std::move(done);
  Wait(waiter);
}

void DriverPool::Wait(Waiter* waiter) {
  // Counted before joining the line: Lend may run on another thread before GetAsync returns, and
  // its decrement must find this increment.
  stats_.waiting.Add(1);
  // Each wait, a retry after an instance found stopped included, gets the full time-out, as in
  // Take.
  if (auto taken = queue_.GetAsync(waiter, WaitLimit(waiter->deadline_))) {
    Lend(waiter, *std::move(taken));
  }
}

void DriverPool::Waiter::Settled(DriverQueue::Taken taken) { pool_->Lend(this, std::move(taken)); }

void DriverPool::Lend(Waiter* waiter, DriverQueue::Taken taken) {
  stats_.waiting.Add(-1);
  std::vector<std::shared_ptr<Driver>> exited;
  auto lent = Accept(std::move(taken), true, &exited);
  RemoveExited(exited);
  if (!lent) {
    Wait(waiter);
    return;
  }
  // The waiter may be gone as soon as `done` runs.
  LendFunction done = std::move(waiter->done_);
  done(*std::move(lent));
}

bool DriverPool::Withdraw(Waiter* waiter) {
  // When this fails, Lend has the waiter and lowers the count itself, so each wait is subtracted
  // once.
  if (!queue_.Withdraw(waiter)) return false;
  stats_.waiting.Add(-1);
  waiter->done_ = nullptr;
  return true;
}

errors::Error DriverPool::Release(std::shared_ptr<Driver> driver, errors::Error err) {
  const bool abandoned = ErrInstanceAbandoned.Is(err);
  if (!abandoned) {
    queue_.Put(std::move(driver));
  } else {
    // Dropped from the count before the kill, so that a Stop taking instances back does not wait
    // for one that will not return.
    queue_.Drop();
    // Its driver may still be working on the request: it must serve nobody else.
    logger_->Warningf("killing driver instance %s, which may still be busy: %s", driver->ID(), err);
    if (auto kill_err = Remove(driver, true)) {
      logger_->Errorf("error killing driver instance %s: %s", driver->ID(), kill_err);
    }
  }
  if (err) {
    stats_.errors.Add(1);
    return err;
  }
  stats_.success.Add(1);
  return {};
}

void DriverPool::RemoveExited(const std::vector<std::shared_ptr<Driver>>& exited) {
  for (const auto& driver : exited) {
    stats_.exited.Add(1);
    logger_->Debugf("removing stopped driver");
    if (auto err = Remove(driver)) logger_->Errorf("error removing stopped driver: %s", err);
  }
}

std::vector<std::shared_ptr<Driver>> DriverPool::Current() const {
  base::MutexLock lock(index_mu_);
  std::vector<std::shared_ptr<Driver>> drivers;
  drivers.reserve(index_.size());
  for (const auto& [id, driver] : index_) drivers.push_back(driver);
  return drivers;
}

DriverPoolState DriverPool::State() const {
  DriverPoolState state;
  // The two numbers can differ: if one of three instances has an unreadable status, wanted falls
  // to 2 while running stays 3, as the stray remains in index_.
  state.set_wanted(queue_.Members());
  {
    base::MutexLock lock(index_mu_);
    state.set_running(static_cast<int64_t>(index_.size()));
  }
  state.set_waiting(stats_.waiting.Value());
  state.set_success(stats_.success.Value());
  state.set_errors(stats_.errors.Value());
  state.set_exited(stats_.exited.Value());
  return state;
}

errors::Error DriverPool::Stop() {
  // Set before taking lifecycle_mu_: a Start already under way finishes first and its scaling
  // thread is then joined below, while a later Start sees the flag and fails.
  if (closed_.exchange(true)) return ErrPoolClosed.New();
  {
    base::MutexLock lock(lifecycle_mu_);
    if (scaler_.joinable()) {
      ticker_->Stop();
      scaler_.join();
    }
  }
  if (auto err = SetInstances(0)) return err;
  queue_.Close();
  {
    base::MutexLock lock(lifecycle_mu_);
    // Closing the queue ended every wait and the expiry thread's loop.
    if (expirer_.joinable()) expirer_.join();
  }

  std::vector<std::shared_ptr<Driver>> strays;
  {
    base::MutexLock lock(index_mu_);
    // Swapped out so that the loop runs without index_mu_, which Remove locks itself, and so that
    // KeepStray can add to strays_ meanwhile.
    strays.swap(strays_);
  }
  errors::Error first;
  for (auto& driver : strays) {
    if (auto err = Remove(driver)) {
      logger_->Errorf("error stopping driver %s: %s", driver->ID(), err);
      if (!first) first = err;
    }
  }
  return first;
}

errors::Error DriverPool::SetInstances(int64_t count) {
  if (count < 0) return ErrNegativeInstances.New();
  // From 1 member to a count of 3 gives 2 to add; from 3 to 1 gives -2, so 2 to remove.
  int64_t d = count - queue_.Members();
  if (d > 0) return AddInstances(d);
  if (d < 0) return RemoveInstances(-d);
  return {};
}

errors::Error DriverPool::AddInstances(int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    auto made = factory_();
    if (!made) return made.error();
    std::shared_ptr<Driver> driver = *std::move(made);
    if (!driver) return errors::Error::Plain("driver factory returned no driver");
    {
      // Indexed before it is queued. Once in the queue, a request may take it, find it stopped and
      // remove it, and an entry written after that would never be erased.
      base::MutexLock lock(index_mu_);
      index_[driver->ID()] = driver;
    }
    queue_.Add(std::move(driver));
  }
  return {};
}

errors::Error DriverPool::RemoveInstances(int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    auto taken = queue_.TakeBack();
    if (taken.outcome == DriverQueue::Outcome::kClosed) return ErrPoolClosed.New();
    // No member is left: the rest were dropped by requests while we waited.
    if (taken.outcome != DriverQueue::Outcome::kDriver) return {};
    if (auto err = Remove(taken.driver)) return err;
  }
  return {};
}

errors::Error DriverPool::Remove(const std::shared_ptr<Driver>& driver, bool kill) {
  // Called without index_mu_, so a slow stop does not hold up Current or State.
  if (auto err = kill ? driver->Kill() : driver->Stop()) {
    KeepStray(driver);
    return err;
  }
  base::MutexLock lock(index_mu_);
  auto it = index_.find(driver->ID());
  // Erases only this very instance, not another one registered under the same ID.
  if (it != index_.end() && it->second == driver) index_.erase(it);
  return {};
}

void DriverPool::KeepStray(std::shared_ptr<Driver> driver) {
  base::MutexLock lock(index_mu_);
  for (const auto& stray : strays_) {
    if (stray == driver) return;
  }
  strays_.push_back(std::move(driver));
}

void DriverPool::Scaling() {
  while (ticker_->Wait()) DoScaling();
}

void DriverPool::DoScaling() {
  // Two members, three requests waiting and none idle give a load of 3; two idle and no one
  // waiting give -2.
  int64_t total = queue_.Members();
  int64_t load = stats_.waiting.Value() - queue_.Size();
  int64_t s = policy_->Scale(total, load);
  if (s == total) return;
  logger_->Debugf("scaling driver pool from %d instance(s) to %d instance(s)", total, s);
  if (auto err = SetInstances(s)) logger_->Errorf("error re-scaling pool: %s", err);
}

}  // namespace quorle::daemon
