#include "daemon/protocol/client.h"

#include "daemon/protocol/server.h"
#include "sdk/rpc/unary.h"

namespace quorle::daemon::protocol {
namespace {

class protocolServiceClient final : public ProtocolServiceClient {
 public:
  explicit protocolServiceClient(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)) {}

  errors::Result<DriverInstanceStatesResponse> DriverInstanceStates(
      grpc::ClientContext* context, const DriverInstanceStatesRequest& request) override {
    return rpc::Invoke<DriverInstanceStatesResponse>(channel_.get(), kDriverInstanceStatesPath,
                                                     context, request);
  }
  errors::Result<DriverPoolStatesResponse> DriverPoolStates(
      grpc::ClientContext* context, const DriverPoolStatesRequest& request) override {
    return rpc::Invoke<DriverPoolStatesResponse>(channel_.get(), kDriverPoolStatesPath, context,
                                                 request);
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace

std::unique_ptr<ProtocolServiceClient> NewProtocolServiceClient(
    std::shared_ptr<grpc::Channel> channel) {
  return std::make_unique<protocolServiceClient>(std::move(channel));
}

}  // namespace quorle::daemon::protocol
