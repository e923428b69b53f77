/*
 * Sends each control protocol method as one unary RPC. The stub hands the method's path from
 * server.h, the caller's context and the request to `Call` of rpc::UnaryChannel, and returns its
 * result unchanged.
 */
#include "daemon/protocol/client.h"

#include "daemon/protocol/server.h"
#include "sdk/rpc/unary.h"

namespace quorle::daemon::protocol {
namespace {

// The channel base is private, so a holder of the interface sees the typed methods but not `Call`.
// Its inherited constructor takes the channel.
class protocolServiceClient final : public ProtocolServiceClient, private rpc::UnaryChannel {
 public:
  using rpc::UnaryChannel::UnaryChannel;

  errors::Result<DriverInstanceStatesResponse> DriverInstanceStates(
      grpc::ClientContext* context, const DriverInstanceStatesRequest& request) override {
    return Call<DriverInstanceStatesResponse>(kDriverInstanceStatesPath, context, request);
  }
  errors::Result<DriverPoolStatesResponse> DriverPoolStates(
      grpc::ClientContext* context, const DriverPoolStatesRequest& request) override {
    return Call<DriverPoolStatesResponse>(kDriverPoolStatesPath, context, request);
  }
};

}  // namespace

std::unique_ptr<ProtocolServiceClient> NewProtocolServiceClient(
    std::shared_ptr<grpc::Channel> channel) {
  return std::make_unique<protocolServiceClient>(std::move(channel));
}

}  // namespace quorle::daemon::protocol
