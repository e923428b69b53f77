// How a driver pool decides its size.
//
// Every look of a pool's scaling task asks its `ScalingPolicy` for the wanted number of instances
// given the current number (`total`) and the load (requests waiting for an instance minus idle
// instances). A pool's policy is the chain MovingAverage -> MinMax -> Aimd: the load is smoothed
// over the last ten looks, the additive-increase / multiplicative-decrease rule turns it into a
// size, and the size is kept between one instance and the number of CPUs. Together: the pool grows
// by one instance per look while the average load is 1 or more, shrinks by half the magnitude of
// the truncated average (rounded up) while it is -1 or less, and stays put in between.
//
// Policies keep state and are not safe for concurrent use: a pool touches its policy only from
// `Start` and then only from its scaling task.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace quorle::daemon {

class ScalingPolicy {
 public:
  virtual ~ScalingPolicy() = default;
  // The wanted number of instances given the current number and the load.
  virtual int64_t Scale(int64_t total, int64_t load) = 0;
};

// Averages the load over the last ten calls, truncates the average toward zero and hands it on.
class MovingAverage : public ScalingPolicy {
 public:
  static constexpr int kWindow = 10;

  explicit MovingAverage(std::unique_ptr<ScalingPolicy> next) : next_(std::move(next)) {}
  int64_t Scale(int64_t total, int64_t load) override;

 private:
  std::unique_ptr<ScalingPolicy> next_;
  std::array<double, kWindow> loads_{};
  // The next slot to write.
  int pos_ = 0;
  // Whether every slot has been written once.
  bool filled_ = false;
};

// Keeps the next policy's answer between Min and Max.
class MinMax : public ScalingPolicy {
 public:
  MinMax(std::unique_ptr<ScalingPolicy> next, int64_t min, int64_t max)
      : next_(std::move(next)), min_(min), max_(max) {}
  int64_t Scale(int64_t total, int64_t load) override;

 private:
  std::unique_ptr<ScalingPolicy> next_;
  int64_t min_;
  int64_t max_;
};

// Additive increase, multiplicative decrease: a positive load adds at most `add` instances, a
// negative one takes away ceil(-load * mul), never going below zero.
class Aimd : public ScalingPolicy {
 public:
  Aimd(int64_t add, double mul) : add_(add), mul_(mul) {}
  int64_t Scale(int64_t total, int64_t load) override;

 private:
  int64_t add_;
  double mul_;
};

// The policy chain of a pool: MovingAverage -> MinMax(1, max) -> Aimd(1, 0.5).
std::unique_ptr<ScalingPolicy> NewDefaultScalingPolicy(int64_t max);

}  // namespace quorle::daemon
