#include "sdk/protocol/client.h"

#include "sdk/protocol/server.h"
#include "sdk/rpc/unary.h"

namespace quorle::protocol {
namespace {

class protocolServiceClient final : public ProtocolServiceClient {
 public:
  explicit protocolServiceClient(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)) {}

  errors::Result<NativeParseResponse> NativeParse(grpc::ClientContext* context,
                                                  const NativeParseRequest& request) override {
    return rpc::Invoke<NativeParseResponse>(channel_.get(), kNativeParsePath, context, request);
  }
  errors::Result<ParseResponse> Parse(grpc::ClientContext* context,
                                      const ParseRequest& request) override {
    return rpc::Invoke<ParseResponse>(channel_.get(), kParsePath, context, request);
  }
  errors::Result<VersionResponse> Version(grpc::ClientContext* context,
                                          const VersionRequest& request) override {
    return rpc::Invoke<VersionResponse>(channel_.get(), kVersionPath, context, request);
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace

std::unique_ptr<ProtocolServiceClient> NewProtocolServiceClient(
    std::shared_ptr<grpc::Channel> channel) {
  return std::make_unique<protocolServiceClient>(std::move(channel));
}

}  // namespace quorle::protocol
