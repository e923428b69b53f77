/*
 * Connects the control protocol's RPC paths to the free functions of protocol.h. Those return a
 * response rather than an error, so a failure to collect states travels in the response's error
 * list while the RPC itself succeeds.
 */
#include "daemon/protocol/server.h"

#include "sdk/rpc/unary.h"

namespace quorle::daemon::protocol {
namespace {

class protocolServiceServer final : public ProtocolServiceServer {
 public:
  errors::Result<DriverInstanceStatesResponse> DriverInstanceStates(
      grpc::ServerContext*, const DriverInstanceStatesRequest&) override {
    // The `protocol::` prefix is needed: the bare name would find this member function, not the
    // free one.
    return protocol::DriverInstanceStates();
  }
  errors::Result<DriverPoolStatesResponse> DriverPoolStates(
      grpc::ServerContext*, const DriverPoolStatesRequest&) override {
    return protocol::DriverPoolStates();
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
  service->AddUnary(kDriverInstanceStatesPath, impl, &ProtocolServiceServer::DriverInstanceStates);
  service->AddUnary(kDriverPoolStatesPath, impl, &ProtocolServiceServer::DriverPoolStates);
  // The builder does not take ownership, so the service is handed back for the caller to keep.
  builder->RegisterService(service.get());
  return service;
}

}  // namespace quorle::daemon::protocol
