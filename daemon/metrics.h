// Metrics: what the daemon core reports about its work, for an exporter to count.
//
// The core calls the process-wide `DefaultMetrics` (when one is set) once per parse request, per
// driver installation, per driver instance start and per driver ended at its memory limit. Pool
// sizes are not reported here: an exporter reads them from the pools when it is asked (see
// metrics_exporter.h).
//
// The slot is set once by quorled before anything serves and read by every request; setting and
// reading it are safe from any thread. The object set must outlive every request.
#pragma once

#include <chrono>
#include <string>

namespace quorle::daemon {

class Metrics {
 public:
  virtual ~Metrics() = default;
  // One parse request answered with `status` (the parse protocol's Status) after `elapsed`.
  virtual void ObserveRequest(const std::string& language, int status,
                              std::chrono::nanoseconds elapsed) = 0;
  // One driver image installation (a language's first request), and whether it succeeded.
  virtual void ObserveInstall(const std::string& language, bool ok,
                              std::chrono::nanoseconds elapsed) = 0;
  // One driver instance started, or failed to start.
  virtual void ObserveInstanceStart(const std::string& language, bool ok) = 0;
  // One driver instance ended by the kernel at its memory limit while it served a request.
  virtual void ObserveOutOfMemory(const std::string& language) = 0;
};

// The process-wide metrics, or null (the default) when nothing is counted.
Metrics* DefaultMetrics();
void SetDefaultMetrics(Metrics* metrics);

}  // namespace quorle::daemon
