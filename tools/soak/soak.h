// The soak: a real quorled under load and faults, checked for answers, recovery, memory,
// descriptors and a clean shutdown.
//
// `Soak::Run` starts a registry on loopback, pushes the test driver's image under three language
// names (and a few spare names for the registry restarts), starts quorled with those images as
// overrides, and then for the given time runs client threads that send a mix of requests
// (plain, sleeping, failing, large, native, empty, and some that make the driver exit) while
// chaos threads kill driver processes with SIGKILL, send bursts of requests that outlast the
// pool's time-out, send malformed and oversized messages, and stop and restart the registry
// around first installs. It then checks that every language is served again, stops the daemon
// with SIGTERM and checks what is left behind.
//
// Every client call has a deadline (`Deadline`); a call that runs into it counts as a hang. The
// result lists every check that failed; an empty list is a pass.
//
// Needs root (the daemon runs its drivers in containers), docker-registry, skopeo and openssl.
// One soak runs at a time per process: it writes the registry's CA into /etc/docker/certs.d.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quorle::soak {

struct Options {
  std::chrono::seconds duration{60};
  int clients = 32;
  // How often each kind of chaos strikes.
  std::chrono::milliseconds kill_every{3000};
  std::chrono::milliseconds burst_every{12000};
  std::chrono::milliseconds malformed_every{1000};
  std::chrono::milliseconds restart_every{20000};
  // Time a call may take beyond what the pool and the driver account for (see Deadline).
  std::chrono::seconds slack{10};
  // Bounds over the run, beyond the figures measured once every language is served.
  int64_t rss_growth_mib = 192;
  int64_t fd_growth = 0;  // 0: clients + 32 + 4 per driver instance the pools may hold
  bool verbose = false;
};

// The pool's wait for an idle instance, as the daemon has it.
inline constexpr std::chrono::seconds kPoolTimeout{5};

// The deadline of a call whose driver work takes `own`: one wait for an instance, one more wait
// after meeting an instance that was killed, the driver's own time, and `slack` for a first
// install under the core's lock and for scheduling on a loaded machine.
inline std::chrono::milliseconds Deadline(std::chrono::milliseconds own,
                                          std::chrono::seconds slack) {
  return 2 * kPoolTimeout + own + slack;
}

struct Summary {
  double seconds = 0;
  int64_t requests = 0;
  std::map<std::string, int64_t> by_status;    // OK, ERROR, FATAL, and gRPC refusals
  std::map<std::string, int64_t> fatal_texts;  // FATAL answers by the start of their text
  int64_t client_cancels = 0;  // calls given a deadline shorter than their work, on purpose
  int64_t pool_timeouts = 0;   // "timeout, all drivers are busy" answers
  int64_t kills = 0;           // driver processes killed with SIGKILL
  int64_t driver_exits = 0;    // requests that made their driver exit
  int64_t malformed = 0;       // malformed messages and raw garbage sent
  int64_t oversized = 0;       // oversized messages sent
  int64_t registry_restarts = 0;
  int64_t rss_warm_kib = 0, rss_peak_kib = 0, rss_bound_kib = 0, rss_end_kib = 0;
  int64_t fds_warm = 0, fds_peak = 0, fds_bound = 0, fds_end = 0, fds_end_bound = 0;
  int64_t instances_peak = 0;
  int64_t samples = 0;
  int exit_status = -1;
  double shutdown_seconds = 0;
  int64_t drivers_left = 0, mounts_left = 0, sockets_left = 0;
  std::vector<std::string> failures;  // the checks that failed, each once with a count

  // The summary as lines of text.
  std::string Text(const Options& options) const;
};

// Runs a soak; see the file comment. Set-up problems (no registry, no daemon) are failures too.
Summary Run(const Options& options);

}  // namespace quorle::soak
