// The parse protocol's RPC server side.
//
// `ProtocolServiceServer` is what the RPC server calls for each method; its one implementation,
// made by `NewProtocolServiceServer`, ignores the call context and answers through the free
// functions of protocol.h (so through `DefaultService`). `RegisterProtocolServiceServer` makes
// the gRPC service `quorle.sdk.v1.protocol.ProtocolService` dispatching to an implementation and
// registers it with a server builder. A request that does not decode fails its call with status
// INTERNAL and the decoding error's text ("proto: wrong wireType = 0 for field Content"), and
// the implementation is not called.
#pragma once

#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <memory>

#include "errors/error.h"
#include "sdk/protocol/protocol.h"

namespace quorle::protocol {

inline constexpr const char* kServiceName = "quorle.sdk.v1.protocol.ProtocolService";
inline constexpr const char* kNativeParsePath =
    "/quorle.sdk.v1.protocol.ProtocolService/NativeParse";
inline constexpr const char* kParsePath = "/quorle.sdk.v1.protocol.ProtocolService/Parse";
inline constexpr const char* kVersionPath = "/quorle.sdk.v1.protocol.ProtocolService/Version";

// What the RPC server calls. An error fails the call (status UNKNOWN with the error's text).
// Implementations must be safe for concurrent calls.
class ProtocolServiceServer {
 public:
  virtual ~ProtocolServiceServer() = default;
  virtual errors::Result<NativeParseResponse> NativeParse(grpc::ServerContext* context,
                                                          const NativeParseRequest& request) = 0;
  virtual errors::Result<ParseResponse> Parse(grpc::ServerContext* context,
                                              const ParseRequest& request) = 0;
  virtual errors::Result<VersionResponse> Version(grpc::ServerContext* context,
                                                  const VersionRequest& request) = 0;
};

// The implementation that answers through DefaultService and never fails a call.
std::shared_ptr<ProtocolServiceServer> NewProtocolServiceServer();

// Registers the service, dispatching to `impl`, with `builder`. The returned service must outlive
// the server built from `builder`.
std::unique_ptr<grpc::Service> RegisterProtocolServiceServer(
    grpc::ServerBuilder* builder, std::shared_ptr<ProtocolServiceServer> impl);

}  // namespace quorle::protocol
