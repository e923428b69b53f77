#include "daemon/metrics.h"

#include <atomic>

namespace quorle::daemon {
namespace {

std::atomic<Metrics*> defaultMetrics{nullptr};

}  // namespace

Metrics* DefaultMetrics() { return defaultMetrics.load(std::memory_order_acquire); }

void SetDefaultMetrics(Metrics* metrics) {
  defaultMetrics.store(metrics, std::memory_order_release);
}

}  // namespace quorle::daemon
