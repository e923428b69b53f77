#include "daemon/pool_ticker.h"

#include <condition_variable>

#include "base/mutex.h"

namespace quorle::daemon {

std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point last,
                                               std::chrono::nanoseconds period,
                                               std::chrono::steady_clock::time_point now) {
  auto next = last + period;
  if (next > now) return next;
  // Ticks were missed while the look ran; keep only the latest one.
  return next + ((now - next) / period) * period;
}

namespace {

class PeriodicTicker : public Ticker {
 public:
  explicit PeriodicTicker(std::chrono::nanoseconds period)
      : period_(period > std::chrono::nanoseconds::zero() ? period : std::chrono::nanoseconds(1)),
        due_(std::chrono::steady_clock::now() + period_) {}

  bool Wait() override {
    base::MutexLock lock(mu_);
    if (served_) {
      // The previous tick's look has ended: schedule the next one from it.
      due_ = NextTick(due_, period_, std::chrono::steady_clock::now());
      served_ = false;
    }
    if (lock.WaitUntil(cv_, due_, [this]() REQUIRES(mu_) { return stopped_; })) return false;
    served_ = true;
    return true;
  }

  void Stop() override {
    {
      base::MutexLock lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::chrono::nanoseconds period_;
  base::Mutex mu_;
  std::condition_variable cv_;  // signalled by Stop
  // When the next tick is due.
  std::chrono::steady_clock::time_point due_ GUARDED_BY(mu_);
  // Whether the tick at `due_` has been handed out.
  bool served_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::unique_ptr<Ticker> NewPeriodicTicker(std::chrono::nanoseconds period) {
  return std::make_unique<PeriodicTicker>(period);
}

}  // namespace quorle::daemon
