/*
 * Fetches the daemon's pool states with one remote call and prints them as a table followed by the
 * response time. `Execute` deals with the connection, the call and their errors, while `PoolTable`
 * turns a response into text without any I/O.
 */
#include "cli/quorlectl/cmd/status.h"

#include <grpcpp/client_context.h>

#include "base/format/format.h"
#include "cli/quorlectl/cmd/dial.h"
#include "cli/quorlectl/cmd/proto_time.h"
#include "cli/quorlectl/cmd/table.h"
#include "sdk/control/control.h"

namespace quorle::quorlectl::cmd {

namespace protocol = quorle::server::daemon::protocol;

errors::Error StatusCommand::Execute(std::ostream& out) {
  // Connecting comes first because the call below goes through `grpc.client()`. An error that
  // tests true is a failure.
  if (errors::Error err = grpc.Connect()) return err;
  // A gRPC client context serves a single call, so each run makes its own.
  grpc::ClientContext context;
  protocol::DriverPoolStatesResponse response;
  const grpc::Status status =
      grpc.client()->Call(::quorle::control::kDriverPoolStates, &context, {}, &response);
  if (!status.ok()) return rpc::StatusError(status);
  out << PoolTable(response);
  return {};
}

std::string PoolTable(const protocol::DriverPoolStatesResponse& response) {
  Table table({"Language", "Success/Failed", "State/Desired", "Waiting", "Exited"});
  for (const auto& [language, state] : response.state()) {
    // Cells are built one by one, not by splitting a tab-joined line, so a language name that
    // holds a tab cannot shift the columns.
    table.AddRow({language, format::Sprintf("%d/%d", state.success(), state.errors()),
                  format::Sprintf("%d/%d", state.running(), state.wanted()),
                  format::Sprintf("%d", state.waiting()), format::Sprintf("%d", state.exited())});
  }
  // The conversion saturates, so an extreme elapsed time is clamped and does not overflow.
  return table.Render() +
         format::Sprintf("Response time %s\n",
                         format::FormatDuration(ToNanoseconds(response.elapsed())));
}

}  // namespace quorle::quorlectl::cmd
