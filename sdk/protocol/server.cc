/*
 * Connects the gRPC service to the protocol's free functions. Registration builds a service that
 * maps each method path to a member of the server interface; a call then reaches the
 * implementation's override, which drops the context and passes the request on.
 */
#include "sdk/protocol/server.h"

#include "sdk/rpc/unary.h"

namespace quorle::protocol {
namespace {

class protocolServiceServer final : public ProtocolServiceServer {
 public:
  errors::Result<NativeParseResponse> NativeParse(grpc::ServerContext*,
                                                  const NativeParseRequest& request) override {
    // The qualifier is needed: a plain NativeParse would name this member function instead of the
    // free one.
    return protocol::NativeParse(request);
  }
  errors::Result<ParseResponse> Parse(grpc::ServerContext*, const ParseRequest& request) override {
    return protocol::Parse(request);
  }
  errors::Result<VersionResponse> Version(grpc::ServerContext*,
                                          const VersionRequest& request) override {
    return protocol::Version(request);
  }
};

}  // namespace

std::shared_ptr<ProtocolServiceServer> NewProtocolServiceServer() {
  return std::make_shared<protocolServiceServer>();
}

std::unique_ptr<grpc::Service> RegisterProtocolServiceServer(
    grpc::ServerBuilder* builder, std::shared_ptr<ProtocolServiceServer> impl) {
  auto service = std::make_unique<rpc::UnaryService>();
  // Listed in the order of the service description.
  service->AddUnary(kNativeParsePath, impl, &ProtocolServiceServer::NativeParse);
  // The pointer names a virtual method of the interface, so the override of whatever `impl` holds
  // is called.
  service->AddUnary(kParsePath, impl, &ProtocolServiceServer::Parse);
  service->AddUnary(kVersionPath, impl, &ProtocolServiceServer::Version);
  // The builder keeps only the bare pointer, so ownership goes back to the caller.
  builder->RegisterService(service.get());
  return service;
}

}  // namespace quorle::protocol
