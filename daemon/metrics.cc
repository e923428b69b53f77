/*
 * Keeps the process-wide pointer in an atomic: the release store publishes a fully built object to
 * acquire loads.
 */
#include "daemon/metrics.h"

#include <atomic>

namespace quorle::daemon {
namespace {

std::atomic<Metrics*> default_metrics{nullptr};

}  // namespace

Metrics* DefaultMetrics() { return default_metrics.load(std::memory_order_acquire); }

void SetDefaultMetrics(Metrics* metrics) {
  default_metrics.store(metrics, std::memory_order_release);
}

}  // namespace quorle::daemon
