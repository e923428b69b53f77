// MetricsExporter: the daemon's metrics in Prometheus's text format, served over HTTP.
//
// It counts what the core reports (daemon/metrics.h) and, each time it is scraped, reads the
// pools' counters. Metrics, all prefixed "quorled_":
//   requests_total{language,status}              parse requests by outcome ("ok", "error", "fatal")
//   request_duration_seconds{language}           histogram of the daemon's own request times
//   pool_wanted_instances{language}              instances the pool aims at
//   pool_running_instances{language}             instances the pool holds
//   pool_waiting_requests{language}              requests waiting for an idle instance
//   pool_exited_instances_total{language}        instances found stopped and replaced
//   driver_installs_total{language,result}       driver image installations ("ok", "failed")
//   driver_install_duration_seconds{language}    histogram of installation times
//   instance_starts_total{language}              driver instances started
//   instance_start_failures_total{language}      driver instances that failed to start
//   instance_out_of_memory_total{language}       driver instances ended at their memory limit
//
// Requests name their language freely, so a client could make up languages without end; past
// `kMaxLanguages` distinct names every new one is counted as "other", which keeps the exporter's
// memory and the scrape size bounded.
//
// HTTP: GET /metrics on the listener given to Start (any other path answers 404); requests are
// bounded in size and in time by the embedded server (civetweb, through prometheus-cpp). Safe for
// concurrent use; destroying the exporter stops its server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "daemon/metrics.h"
#include "errors/error.h"
#include "sdk/control/control.pb.h"

namespace quorle::daemon {

// A listener for the metrics that could not be opened, filled with the address.
inline const errors::Kind ErrMetricsListen = errors::NewKind("metrics listener %s");

// The pools' counters by language, read at each scrape.
using PoolStates =
    std::function<std::map<std::string, ::quorle::server::daemon::protocol::DriverPoolState>()>;

class MetricsExporter final : public Metrics {
 public:
  static constexpr size_t kMaxLanguages = 200;

  explicit MetricsExporter(PoolStates pools);
  ~MetricsExporter() override;
  MetricsExporter(const MetricsExporter&) = delete;
  MetricsExporter& operator=(const MetricsExporter&) = delete;

  // Serves GET /metrics on `address` ("host:port"; "[::1]:port" for IPv6). Fails with
  // ErrMetricsListen when the address cannot be bound.
  errors::Error Start(const std::string& address);
  // The port bound by Start, or 0.
  int Port() const;

  // The whole exposition in Prometheus's text format, as a scrape sees it.
  std::string Text() const;

  void ObserveRequest(const std::string& language, int status,
                      std::chrono::nanoseconds elapsed) override;
  void ObserveInstall(const std::string& language, bool ok,
                      std::chrono::nanoseconds elapsed) override;
  void ObserveInstanceStart(const std::string& language, bool ok) override;
  void ObserveOutOfMemory(const std::string& language) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorle::daemon
