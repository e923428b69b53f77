#include "sdk/rpc/unary.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "sdk/protocol/protocol.pb.h"

namespace quorle::rpc {
namespace {

namespace pb = sdk::v1::protocol;

constexpr const char* kEcho = "/test.Echo/Parse";
constexpr const char* kFail = "/test.Echo/Fail";

// A service with two methods: one echoing the request's content as an error text (and leaving
// Elapsed unset), one failing; served in-process.
class UnaryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.AddUnary<pb::ParseRequest, pb::ParseResponse>(
        kEcho, [this](grpc::ServerContext*, const pb::ParseRequest& req) {
          ++calls_;
          pb::ParseResponse resp;
          resp.add_errors(req.content());
          return errors::Result<pb::ParseResponse>(resp);
        });
    service_.AddUnary<pb::VersionRequest, pb::VersionResponse>(
        kFail, [this](grpc::ServerContext*, const pb::VersionRequest&) {
          ++calls_;
          return errors::Result<pb::VersionResponse>(
              errors::Fail(errors::Error::Plain("broken on purpose")));
        });
    grpc::ServerBuilder builder;
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = server_->InProcessChannel(grpc::ChannelArguments());
  }
  void TearDown() override { server_->Shutdown(); }

  // Sends raw bytes and returns the call's status and the raw response.
  grpc::Status Raw(const char* path, const std::string& data, std::string* response) {
    grpc::Slice slice(data);
    grpc::ByteBuffer in(&slice, 1), out;
    grpc::ClientContext ctx;
    grpc::internal::RpcMethod method(path, grpc::internal::RpcMethod::NORMAL_RPC);
    grpc::Status st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel_.get(), method, &ctx, in, &out);
    std::vector<grpc::Slice> slices;
    response->clear();
    if (out.Valid() && out.Dump(&slices).ok()) {
      for (auto& s : slices) response->append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return st;
  }

  UnaryService service_;
  std::atomic<int> calls_{0};
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(UnaryServiceTest, RoundTrip) {
  pb::ParseRequest req;
  req.set_content("hello");
  grpc::ClientContext ctx;
  auto resp = Invoke<pb::ParseResponse>(channel_.get(), kEcho, &ctx, req);
  ASSERT_TRUE(resp) << resp.error().Text();
  ASSERT_EQ(resp->errors_size(), 1);
  EXPECT_EQ(resp->errors(0), "hello");
  EXPECT_TRUE(resp->has_elapsed());
  EXPECT_EQ(calls_, 1);
}

TEST_F(UnaryServiceTest, ResponseCarriesAlwaysWrittenFields) {
  std::string response;
  ASSERT_TRUE(Raw(kEcho, "", &response).ok());
  // errors = [""], then Elapsed written although the handler never set it.
  EXPECT_EQ(response, std::string("\x12\x00\x1A\x00", 4));
}

TEST_F(UnaryServiceTest, MalformedRequestFailsWithoutCallingTheHandler) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\x18\x01", 2), "proto: wrong wireType = 0 for field Content"},
      {std::string("\x00", 1), "proto: ParseRequest: illegal tag 0 (wire type 0)"},
      {std::string("\x0A\x05", 2), "unexpected EOF"},
  };
  for (const auto& [data, want] : cases) {
    std::string response;
    grpc::Status st = Raw(kEcho, data, &response);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), want);
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(UnaryServiceTest, Failures) {
  grpc::ClientContext ctx;
  auto resp = Invoke<pb::VersionResponse>(channel_.get(), kFail, &ctx, pb::VersionRequest());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "rpc error: code = Unknown desc = broken on purpose");
  EXPECT_TRUE(ErrRPC.Is(resp.error()));

  grpc::ClientContext ctx2;
  auto missing =
      Invoke<pb::VersionResponse>(channel_.get(), "/test.Echo/Nope", &ctx2, pb::VersionRequest());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("rpc error: code = Unimplemented desc = "))
      << missing.error().Text();
}

// A service interface in the shape of the protocols' ProtocolServiceServer.
class EchoServer {
 public:
  virtual ~EchoServer() = default;
  virtual errors::Result<pb::ParseResponse> Parse(grpc::ServerContext*,
                                                  const pb::ParseRequest& request) = 0;
  virtual errors::Result<pb::VersionResponse> Version(grpc::ServerContext*,
                                                      const pb::VersionRequest& request) = 0;
};

class echoServer final : public EchoServer {
 public:
  explicit echoServer(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~echoServer() override { ++*destroyed_; }
  errors::Result<pb::ParseResponse> Parse(grpc::ServerContext*,
                                          const pb::ParseRequest& request) override {
    pb::ParseResponse resp;
    resp.add_errors("parse: " + request.content());
    return resp;
  }
  errors::Result<pb::VersionResponse> Version(grpc::ServerContext*,
                                              const pb::VersionRequest&) override {
    return errors::Fail(errors::Error::Plain("no version"));
  }

 private:
  std::atomic<int>* destroyed_;
};

// Methods bound to an implementation's member functions, called through a UnaryChannel: each path
// reaches its own method, the service owns the implementation, and a method's error fails the call.
TEST(UnaryMethodTest, BoundMethodsThroughUnaryChannel) {
  std::atomic<int> destroyed{0};
  {
    UnaryService service;
    {
      auto impl = std::make_shared<echoServer>(&destroyed);
      service.AddUnary("/test.Echo/Parse", std::shared_ptr<EchoServer>(impl), &EchoServer::Parse);
      service.AddUnary("/test.Echo/Version", std::shared_ptr<EchoServer>(impl),
                       &EchoServer::Version);
    }
    EXPECT_EQ(destroyed, 0);
    grpc::ServerBuilder builder;
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    const UnaryChannel channel(server->InProcessChannel(grpc::ChannelArguments()));

    pb::ParseRequest req;
    req.set_content("x");
    grpc::ClientContext ctx;
    auto resp = channel.Call<pb::ParseResponse>("/test.Echo/Parse", &ctx, req);
    ASSERT_TRUE(resp) << resp.error().Text();
    ASSERT_EQ(resp->errors_size(), 1);
    EXPECT_EQ(resp->errors(0), "parse: x");

    grpc::ClientContext ctx2;
    auto failed =
        channel.Call<pb::VersionResponse>("/test.Echo/Version", &ctx2, pb::VersionRequest());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), "rpc error: code = Unknown desc = no version");
    EXPECT_TRUE(ErrRPC.Is(failed.error()));
    server->Shutdown();
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(StatusErrorTest, CodeNames) {
  EXPECT_FALSE(StatusError(grpc::Status::OK));
  EXPECT_EQ(StatusError(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late")).Text(),
            "rpc error: code = DeadlineExceeded desc = late");
  EXPECT_EQ(CodeName(grpc::StatusCode::UNAVAILABLE), "Unavailable");
  EXPECT_EQ(CodeName(grpc::StatusCode::UNAUTHENTICATED), "Unauthenticated");
  EXPECT_EQ(CodeName(static_cast<grpc::StatusCode>(42)), "Code(42)");
}

}  // namespace
}  // namespace quorle::rpc
