// `quorlectl status`: one table row per driver pool of the daemon.
#pragma once

#include <ostream>
#include <string>

#include "cli/quorlectl/cmd/grpc_command.h"
#include "errors/error.h"
#include "sdk/control/control.pb.h"

namespace quorle::quorlectl::cmd {

inline constexpr char kStatusDescription[] =
    "prints the status for each pool of driver instances running on the daemon.";

class StatusCommand {
 public:
  GRPCCommand grpc;

  // Connects, asks the daemon for its pool states and writes the pool table to `out`. Nothing is
  // written when the connection or the call fails; the error is returned instead.
  errors::Error Execute(std::ostream& out);
};

// The pool table of a response and its "Response time" line. Columns: the language, successes
// over failures, instances held over instances wanted, waiting requests and exited instances.
// Rows come in the order the response's map yields them.
std::string PoolTable(const quorle::server::daemon::protocol::DriverPoolStatesResponse& response);

}  // namespace quorle::quorlectl::cmd
