// The control protocol: the state of quorled's driver pools and driver instances.
//
// quorled serves `quorle.server.daemon.protocol.ProtocolService` on its control listener
// (daemon/control_service.h); quorlectl calls it. Its messages are generated from control.proto;
// this header adds the two methods as `rpc::Method`s (sdk/rpc/unary.h) and the text forms.
#pragma once

#include <cstdint>
#include <string>

#include "sdk/control/control.pb.h"
#include "sdk/rpc/unary.h"

namespace quorle::control {

namespace pb = server::daemon::protocol;

// The state of a driver instance's container.
using Status = pb::Status;
using DriverPoolState = pb::DriverPoolState;
using DriverInstanceState = pb::DriverInstanceState;
using DriverPoolStatesRequest = pb::DriverPoolStatesRequest;
using DriverPoolStatesResponse = pb::DriverPoolStatesResponse;
using DriverInstanceStatesRequest = pb::DriverInstanceStatesRequest;
using DriverInstanceStatesResponse = pb::DriverInstanceStatesResponse;

inline constexpr const char* kServiceName = "quorle.server.daemon.protocol.ProtocolService";
// The methods, in the order of the service description.
inline constexpr rpc::Method<DriverInstanceStatesRequest, DriverInstanceStatesResponse>
    kDriverInstanceStates{"/quorle.server.daemon.protocol.ProtocolService/DriverInstanceStates"};
inline constexpr rpc::Method<DriverPoolStatesRequest, DriverPoolStatesResponse> kDriverPoolStates{
    "/quorle.server.daemon.protocol.ProtocolService/DriverPoolStates"};

// "Created", "Running", "Pausing", "Paused", "Stopped", or "Status(%d)" for a value without a name.
std::string StatusString(int64_t status);

// A message of the protocol in the compact text format.
std::string MessageString(const google::protobuf::Message& message);

}  // namespace quorle::control
