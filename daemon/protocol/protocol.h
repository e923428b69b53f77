// The control protocol: the state of quorled's driver pools and driver instances.
//
// quorled serves `quorle.server.daemon.protocol.ProtocolService` on its control listener;
// quorlectl calls it. Its messages are generated from protocol.proto; this header adds the text
// forms and the process-wide routing of calls: every call goes to the one `Service` in the
// `DefaultService` slot through the free functions `DriverPoolStates` and
// `DriverInstanceStates`, which measure the time spent and put failures into the response's
// error list. The RPC server side is in server.h, the client in client.h.
//
// Calls arrive concurrently, so a Service must be safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/protocol/protocol.pb.h"
#include "errors/error.h"

namespace quorle::daemon::protocol {

namespace pb = server::daemon::protocol;

// The state of a driver instance's container.
using Status = pb::Status;
using DriverPoolState = pb::DriverPoolState;
using DriverInstanceState = pb::DriverInstanceState;
using DriverPoolStatesRequest = pb::DriverPoolStatesRequest;
using DriverPoolStatesResponse = pb::DriverPoolStatesResponse;
using DriverInstanceStatesRequest = pb::DriverInstanceStatesRequest;
using DriverInstanceStatesResponse = pb::DriverInstanceStatesResponse;

// The error answered while no Service is registered.
inline constexpr const char* kNoDefaultService = "no default service registered";

// "Created", "Running", "Pausing", "Paused", "Stopped", or "Status(%d)" for a value without a name.
std::string StatusString(int64_t status);

// A message of the protocol in the compact text format.
std::string MessageString(const google::protobuf::Message& message);

// What the daemon reports through the control protocol.
class Service {
 public:
  virtual ~Service() = default;
  // One entry per running driver instance, or the failure that prevented collecting them.
  virtual errors::Result<std::vector<DriverInstanceState>> DriverInstanceStates() = 0;
  // The counters of every pool, keyed by language name.
  virtual std::map<std::string, DriverPoolState> DriverPoolStates() = 0;
};

// The process-wide slot. quorled fills it once while it is built, before the control listener
// serves; reading and writing it are nevertheless safe from any thread.
std::shared_ptr<Service> DefaultService();
void SetDefaultService(std::shared_ptr<Service> service);

// The pools' counters from DefaultService, with the time spent in Elapsed. With the slot empty,
// no states and the one error "no default service registered".
DriverPoolStatesResponse DriverPoolStates();

// The instances' states from DefaultService, with the time spent in Elapsed. A failure to
// collect them gives no states and its text as the one error; so does an empty slot.
DriverInstanceStatesResponse DriverInstanceStates();

}  // namespace quorle::daemon::protocol
