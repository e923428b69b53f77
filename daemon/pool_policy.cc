/*
 * Turns a load into a wanted instance count through nested policies: the average changes the load
 * on the way in, the bounds change the answer on the way out.
 */
#include "daemon/pool_policy.h"

#include <algorithm>
#include <cmath>

namespace quorle::daemon {

int64_t MovingAverage::Scale(int64_t total, int64_t load) {
  loads_[pos_] = static_cast<double>(load);
  if (++pos_ == kWindow) {
    filled_ = true;
    pos_ = 0;
  }
  // Until the window is full only written slots count: loads 4 and 0 average 2.
  int k = filled_ ? kWindow : pos_;
  double sum = 0;
  for (int i = 0; i < k; ++i) sum += loads_[i];
  // The conversion truncates toward zero, so averages strictly between -1 and 1 read as 0.
  return next_->Scale(total, static_cast<int64_t>(sum / k));
}

int64_t MinMax::Scale(int64_t total, int64_t load) {
  int64_t s = next_->Scale(total, load);
  if (s > max_) return max_;
  if (s < min_) return min_;
  return s;
}

int64_t Aimd::Scale(int64_t total, int64_t load) {
  if (load > 0) return total + std::min(load, add_);
  // Load -3 with mul 0.5 takes away ceil(1.5) = 2, so 5 becomes 3.
  int64_t s = total - static_cast<int64_t>(std::ceil(-static_cast<double>(load) * mul_));
  return s < 0 ? 0 : s;
}

std::unique_ptr<ScalingPolicy> NewDefaultScalingPolicy(int64_t max) {
  return std::make_unique<MovingAverage>(
      std::make_unique<MinMax>(std::make_unique<Aimd>(1, 0.5), 1, max));
}

}  // namespace quorle::daemon
