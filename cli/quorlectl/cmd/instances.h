// `quorlectl instances`: one table row per running driver instance of the daemon.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "cli/quorlectl/cmd/grpc_command.h"
#include "errors/error.h"
#include "sdk/control/control.pb.h"

namespace quorle::quorlectl::cmd {

inline constexpr char kInstancesDescription[] =
    "prints the status for each driver instances running on the daemon.";

class InstancesCommand {
 public:
  GRPCCommand grpc;

  // Connects, asks the daemon for its instance states and writes the instance table to `out`.
  // Nothing is written when the connection or the call fails; the error is returned instead.
  errors::Error Execute(std::ostream& out);
};

// The instance table of a response and its "Response time" line, ages measured up to `now`.
// Columns: the first 10 characters of the instance ID (all of a shorter one), the image, the
// container status ("Running", or "Status(9)" for a value without a name), the time since the
// container was created, and the process IDs as "[12 345]". Rows keep the response's order.
std::string InstanceTable(
    const quorle::server::daemon::protocol::DriverInstanceStatesResponse& response,
    std::chrono::system_clock::time_point now);

}  // namespace quorle::quorlectl::cmd
