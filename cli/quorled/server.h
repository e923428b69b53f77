// The serving part of quorled: runtime, core, listeners and shutdown.
#pragma once

#include <signal.h>

#include <string>

#include "cli/quorled/options.h"

namespace quorle::quorled {

// Builds the driver runtime and the core from `options`, serves the parse and control services
// until the first of `signals` arrives, then shuts down. Returns the exit status: 0 after a
// signal, 1 for a start-up or serving failure (logged). `signals` must already be blocked in
// every thread.
int RunServer(const Options& options, const std::string& version, const std::string& overrides,
              const sigset_t& signals);

}  // namespace quorle::quorled
