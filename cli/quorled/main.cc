// quorled: the quorle daemon.
//
// Start-up, in order: options, logging, the container-init check, the driver runtime, the core,
// the parse server's limits, transport and overrides, the two listeners, the signal handling.
// Shutdown on the first SIGTERM or SIGINT: every pool is stopped, the control listener and then
// the parse listener are closed, drivers that have not ended after a grace period are killed, and
// the process exits with status 0.
#include <absl/synchronization/mutex.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "cli/quorled/options.h"
#include "cli/quorled/server.h"
#include "runtime/bootstrap.h"
#include "sdk/server/logger.h"
#include "sdk/server/memory.h"

#ifndef QUORLE_VERSION
#define QUORLE_VERSION "undefined"
#endif
#ifndef QUORLE_BUILD
#define QUORLE_BUILD "undefined"
#endif

namespace quorle::quorled {
namespace {

int Main(int argc, char** argv) {
  // An ordinary answer's memory is kept for the next one; after a large one, what is free goes
  // back (the parse service does that when the answer has been sent).
  server::ReuseFreeMemory();
  // gRPC's locks are absl mutexes, and Debian's absl is built with its debug checks: every lock
  // taken would be entered into a process-wide lock-order graph, under a global lock of its own.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::vector<std::string> args(argv + 1, argv + argc);
  ParsedOptions parsed = ParseOptions(args);
  if (!parsed.ok) {
    if (!parsed.message.empty()) std::cerr << parsed.message << "\n";
    std::cerr << Usage();
    return 2;
  }
  const Options& opts = parsed.options;
  server::Logger& log = server::Process();
  if (auto err = server::LoggerFactory{opts.log_level, opts.log_fields, opts.log_format}.Apply()) {
    log.Errorf("invalid logger configuration: %s", err);
    return 1;
  }
  runtime::Bootstrap();

  // The signals are blocked before any thread starts, so that every thread inherits the mask and
  // only the shutdown thread receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  log.Infof("quorled version: %s (build: %s)", QUORLE_VERSION, QUORLE_BUILD);
  const char* overrides_env = std::getenv("QUORLE_DRIVER_IMAGES");
  return RunServer(opts, QUORLE_VERSION, overrides_env ? overrides_env : "", signals);
}

}  // namespace
}  // namespace quorle::quorled

int main(int argc, char** argv) { return quorle::quorled::Main(argc, argv); }
