#include "daemon/pool_ticker.h"

#include <condition_variable>
#include <mutex>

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
    std::unique_lock lock(mu_);
    if (served_) {
      // The previous tick's look has ended: schedule the next one from it.
      due_ = NextTick(due_, period_, std::chrono::steady_clock::now());
      served_ = false;
    }
    if (cv_.wait_until(lock, due_, [this] { return stopped_; })) return false;
    served_ = true;
    return true;
  }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::chrono::nanoseconds period_;
  // Guards the members below.
  std::mutex mu_;
  std::condition_variable cv_;
  // When the next tick is due.
  std::chrono::steady_clock::time_point due_;
  // Whether the tick at `due_` has been handed out.
  bool served_ = false;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<Ticker> NewPeriodicTicker(std::chrono::nanoseconds period) {
  return std::make_unique<PeriodicTicker>(period);
}

}  // namespace quorle::daemon
