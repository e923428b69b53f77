// The parse protocol's client stub.
//
// One `ProtocolServiceClient` holds one connection (see rpc::Dial) and makes unary calls on it.
// quorled's driver instances use it to call their drivers. A failed call returns the RPC
// framework's error ("rpc error: code = Unavailable desc = ...") and no response. The stub is
// safe for concurrent calls.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>

#include "errors/error.h"
#include "sdk/protocol/protocol.h"

namespace quorle::protocol {

class ProtocolServiceClient {
 public:
  virtual ~ProtocolServiceClient() = default;
  // `context` carries the deadline, cancellation and metadata of the call.
  virtual errors::Result<NativeParseResponse> NativeParse(grpc::ClientContext* context,
                                                          const NativeParseRequest& request) = 0;
  virtual errors::Result<ParseResponse> Parse(grpc::ClientContext* context,
                                              const ParseRequest& request) = 0;
  virtual errors::Result<VersionResponse> Version(grpc::ClientContext* context,
                                                  const VersionRequest& request) = 0;
};

std::unique_ptr<ProtocolServiceClient> NewProtocolServiceClient(
    std::shared_ptr<grpc::Channel> channel);

}  // namespace quorle::protocol
