/*
 * Fetches the driver instance states over the shared connection and renders them as text. Execute
 * connects, makes one call and prints what InstanceTable returns; InstanceTable takes the current
 * time as a parameter, so its output depends on its arguments alone.
 */
#include "cli/quorlectl/cmd/instances.h"

#include <grpcpp/client_context.h>

#include "base/format/format.h"
#include "cli/quorlectl/cmd/dial.h"
#include "cli/quorlectl/cmd/proto_time.h"
#include "cli/quorlectl/cmd/table.h"
#include "sdk/control/control.h"

namespace quorle::quorlectl::cmd {
namespace {

namespace protocol = quorle::server::daemon::protocol;

constexpr size_t kShownIDLength = 10;

// The first `n` characters (code points) of a UTF-8 text, or all of a shorter one.
std::string FirstCharacters(const std::string& text, size_t n) {
  size_t i = 0;
  // Each round takes one leading byte and then its continuation bytes, those of the form 10xxxxxx,
  // so valid text is never cut inside a character. With n = 1, a two-byte letter followed by "b"
  // ends with i = 2.
  for (; i < text.size() && n > 0; --n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

std::string Processes(const google::protobuf::RepeatedField<int64_t>& pids) {
  std::string s = "[";
  for (int i = 0; i < pids.size(); ++i) {
    // The space goes before each entry but the first, so an empty list gives "[]".
    if (i > 0) s += ' ';
    s += std::to_string(pids[i]);
  }
  return s + "]";
}

}  // namespace

errors::Error InstancesCommand::Execute(std::ostream& out) {
  // An Error converts to true when it holds a failure. Returning here also keeps client() from
  // being used while it is null.
  if (errors::Error err = grpc.Connect()) return err;
  grpc::ClientContext context;
  protocol::DriverInstanceStatesResponse response;
  const grpc::Status status =
      grpc.client()->Call(::quorle::control::kDriverInstanceStates, &context, {}, &response);
  if (!status.ok()) return rpc::StatusError(status);
  // The clock is read after the reply has arrived, so ages include the time the call took.
  out << InstanceTable(response, std::chrono::system_clock::now());
  return {};
}

std::string InstanceTable(const protocol::DriverInstanceStatesResponse& response,
                          std::chrono::system_clock::time_point now) {
  Table table({"Instance ID", "Driver", "Status", "Created", "PIDs"});
  for (const protocol::DriverInstanceState& state : response.state()) {
    // The cells must follow the order of the headings above.
    table.AddRow({FirstCharacters(state.id(), kShownIDLength), state.image(),
                  ::quorle::control::StatusString(state.status()),
                  format::FormatDuration(Since(state.created(), now)),
                  Processes(state.processes())});
  }
  // The elapsed time is the figure carried in the response, not a time measured here.
  return table.Render() +
         format::Sprintf("Response time %s\n",
                         format::FormatDuration(ToNanoseconds(response.elapsed())));
}

}  // namespace quorle::quorlectl::cmd
