// The clock of a driver pool's scaling task.
//
// A `Ticker` tells the scaling task when to take its next look at the pool. The pool's own is
// periodic (every 100 ms); tests give a pool a ticker they drive by hand.
#pragma once

#include <chrono>
#include <memory>

namespace quorle::daemon {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next look is due. Returns false, at once, after Stop.
  virtual bool Wait() = 0;
  // Ends the ticker: a current Wait and every later one return false. Safe from any thread.
  virtual void Stop() = 0;
};

// A ticker due every `period` from its creation on. A look that outlasts one or more periods
// drops the ticks it covered except one, which is due at once when the look ends; looks may be
// skipped but never pile up.
std::unique_ptr<Ticker> NewPeriodicTicker(std::chrono::nanoseconds period);

// When a periodic ticker is due next: `last` is the tick just served, `now` the time its look
// ended. The next tick on the period grid if it is still ahead; otherwise the latest grid tick
// that has passed, which is then due at once.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point last,
                                               std::chrono::nanoseconds period,
                                               std::chrono::steady_clock::time_point now);

}  // namespace quorle::daemon
