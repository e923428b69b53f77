// The control protocol's client stub.
//
// One `ProtocolServiceClient` holds one connection (see rpc::Dial) to quorled's control socket;
// quorlectl uses it. A failed call returns the RPC framework's error ("rpc error: code =
// Unavailable desc = ...") and no response. The stub is safe for concurrent calls.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>

#include "daemon/protocol/protocol.h"
#include "errors/error.h"

namespace quorle::daemon::protocol {

class ProtocolServiceClient {
 public:
  virtual ~ProtocolServiceClient() = default;
  // `context` carries the deadline, cancellation and metadata of the call.
  virtual errors::Result<DriverInstanceStatesResponse> DriverInstanceStates(
      grpc::ClientContext* context, const DriverInstanceStatesRequest& request) = 0;
  virtual errors::Result<DriverPoolStatesResponse> DriverPoolStates(
      grpc::ClientContext* context, const DriverPoolStatesRequest& request) = 0;
};

std::unique_ptr<ProtocolServiceClient> NewProtocolServiceClient(
    std::shared_ptr<grpc::Channel> channel);

}  // namespace quorle::daemon::protocol
