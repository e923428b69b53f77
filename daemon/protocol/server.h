// The control protocol's RPC server side.
//
// `ProtocolServiceServer` is what the RPC server calls for each method; its one implementation,
// made by `NewProtocolServiceServer`, ignores the call context and the (empty) request and answers
// through the free functions of protocol.h. `RegisterProtocolServiceServer` makes the gRPC service
// `quorle.server.daemon.protocol.ProtocolService` dispatching to an implementation and registers
// it with a server builder. A request that does not decode fails its call with status INTERNAL
// and the decoding error's text, and the implementation is not called.
#pragma once

#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <memory>

#include "daemon/protocol/protocol.h"
#include "errors/error.h"

namespace quorle::daemon::protocol {

inline constexpr const char* kServiceName = "quorle.server.daemon.protocol.ProtocolService";
inline constexpr const char* kDriverInstanceStatesPath =
    "/quorle.server.daemon.protocol.ProtocolService/DriverInstanceStates";
inline constexpr const char* kDriverPoolStatesPath =
    "/quorle.server.daemon.protocol.ProtocolService/DriverPoolStates";

// What the RPC server calls. An error fails the call (status UNKNOWN with the error's text).
// Implementations must be safe for concurrent calls.
class ProtocolServiceServer {
 public:
  virtual ~ProtocolServiceServer() = default;
  virtual errors::Result<DriverInstanceStatesResponse> DriverInstanceStates(
      grpc::ServerContext* context, const DriverInstanceStatesRequest& request) = 0;
  virtual errors::Result<DriverPoolStatesResponse> DriverPoolStates(
      grpc::ServerContext* context, const DriverPoolStatesRequest& request) = 0;
};

// The implementation that answers through DefaultService and never fails a call.
std::shared_ptr<ProtocolServiceServer> NewProtocolServiceServer();

// Registers the service, dispatching to `impl`, with `builder`. The returned service must outlive
// the server built from `builder`.
std::unique_ptr<grpc::Service> RegisterProtocolServiceServer(
    grpc::ServerBuilder* builder, std::shared_ptr<ProtocolServiceServer> impl);

}  // namespace quorle::daemon::protocol
