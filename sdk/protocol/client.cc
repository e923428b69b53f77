/*
 * Implements the client stub by handing each call to the unary channel it is built on, together
 * with the method's path. The paths are the constants of server.h that the server side registers,
 * so both ends name a method alike. Callers get the class only as the interface, through the
 * factory.
 */
#include "sdk/protocol/client.h"

#include "sdk/protocol/server.h"
#include "sdk/rpc/unary.h"

namespace quorle::protocol {
namespace {

class protocolServiceClient final : public ProtocolServiceClient, private rpc::UnaryChannel {
 public:
  using rpc::UnaryChannel::UnaryChannel;

  errors::Result<NativeParseResponse> NativeParse(grpc::ClientContext* context,
                                                  const NativeParseRequest& request) override {
    // The response type is spelled out because no argument carries it.
    return Call<NativeParseResponse>(kNativeParsePath, context, request);
  }
  errors::Result<ParseResponse> Parse(grpc::ClientContext* context,
                                      const ParseRequest& request) override {
    return Call<ParseResponse>(kParsePath, context, request);
  }
  errors::Result<VersionResponse> Version(grpc::ClientContext* context,
                                          const VersionRequest& request) override {
    return Call<VersionResponse>(kVersionPath, context, request);
  }
};

}  // namespace

std::unique_ptr<ProtocolServiceClient> NewProtocolServiceClient(
    std::shared_ptr<grpc::Channel> channel) {
  return std::make_unique<protocolServiceClient>(std::move(channel));
}

}  // namespace quorle::protocol
