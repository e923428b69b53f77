/*
 * Runs the protocol's client and server against each other over a real Unix socket. The fixture
 * brings up a server and a connected client for each test, and the tests choose what answers by
 * setting the default service, which is state shared by the whole process. Covered are calls with
 * and without a service, undecodable requests, trees at the nesting limit, parallel calls and a
 * server that has gone. Counting services show whether a call got as far as the implementation.
 */
#include "sdk/protocol/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/protocol/client.h"
#include "sdk/rpc/dial.h"
#include "sdk/rpc/unary.h"
#include "sdk/rpc/wire.h"
#include "sdk/server/listener.h"
#include "sdk/testing/temp_dir.h"

namespace quorle::protocol {
namespace {

namespace pb = sdk::v1::protocol;

// Counts the calls that reach it and answers Parse with the request's content as the token.
class CountingService : public Service {
 public:
  ParseResponse Parse(const ParseRequest& request) override {
    ++calls;
    ParseResponse r;
    r.mutable_uast()->set_token(request.content());
    r.mutable_elapsed()->set_nanos(1500);
    return r;
  }
  NativeParseResponse NativeParse(const NativeParseRequest&) override {
    ++calls;
    NativeParseResponse r;
    r.set_ast("(module)");
    return r;
  }
  VersionResponse Version(const VersionRequest&) override {
    ++calls;
    VersionResponse r;
    r.set_version("v9");
    r.mutable_build()->set_seconds(1700000000);
    return r;
  }
  // Atomic because the server may run handlers on several threads at once.
  std::atomic<int> calls{0};
};

// The parse protocol registered on a gRPC server serving a Unix socket in a temporary
// directory, and a client connected to it.
class ProtocolServerTest : public ::testing::Test {
 protected:
  // The order matters: the service is registered before the server is built, and the socket is
  // listening and served before the client dials it.
  void SetUp() override {
    // The default service outlives a single test, so each one starts from none.
    SetDefaultService(nullptr);
    socket_ = dir_ / "parse.sock";
    grpc::ServerBuilder builder;
    service_ = RegisterProtocolServiceServer(&builder, NewProtocolServiceServer());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    auto listener = server::Listener::Listen("unix", socket_);
    ASSERT_TRUE(listener) << listener.error().Text();
    listener_ = std::move(*listener);
    // Serving gets bare pointers to the server and the listener, so both must stay alive until it
    // is reset.
    serving_ = std::make_unique<server::Serving>(server_.get(), listener_.get());
    auto channel = rpc::Dial("unix", socket_);
    ASSERT_TRUE(channel) << channel.error().Text();
    channel_ = *channel;
    client_ = NewProtocolServiceClient(channel_);
  }
  void TearDown() override {
    // Serving ends first, while the server and the listener it uses still exist.
    serving_.reset();
    server_->Shutdown();
    SetDefaultService(nullptr);
  }

  quorle::testutil::TempDir dir_{"protocol-test-"};
  std::string socket_;
  // Members are destroyed in reverse order, so the server goes before the service it calls into,
  // and the directory outlasts the listener whose socket lies in it.
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<server::Listener> listener_;
  std::unique_ptr<server::Serving> serving_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<ProtocolServiceClient> client_;
};

TEST_F(ProtocolServerTest, NoDefaultServiceRegistered) {
  // A ClientContext serves a single call, hence one for each.
  grpc::ClientContext c1, c2, c3;
  auto parse = client_->Parse(&c1, ParseRequest());
  auto native = client_->NativeParse(&c2, NativeParseRequest());
  auto version = client_->Version(&c3, VersionRequest());
  // A missing service is not an RPC failure: the call succeeds and the response body carries the
  // fatal status.
  ASSERT_TRUE(parse) << parse.error().Text();
  ASSERT_TRUE(native) << native.error().Text();
  ASSERT_TRUE(version) << version.error().Text();
  // The casts to the common base let three different message types share one loop.
  for (const auto* header : {static_cast<const google::protobuf::Message*>(&*parse),
                             static_cast<const google::protobuf::Message*>(&*native),
                             static_cast<const google::protobuf::Message*>(&*version)}) {
    // Only the beginning is compared, since the elapsed time that follows varies from run to run.
    EXPECT_TRUE(MessageString(*header).starts_with(
        "status: FATAL errors: \"no default service registered\" elapsed {"))
        << MessageString(*header);
  }
  EXPECT_FALSE(parse->has_uast());
  EXPECT_EQ(version->build().seconds(), -62135596800);
}

TEST_F(ProtocolServerTest, CallsReachTheDefaultService) {
  // The test keeps its own reference so that it can read the counter after the calls.
  auto impl = std::make_shared<CountingService>();
  SetDefaultService(impl);
  ParseRequest req;
  req.set_content("def f(): pass");
  grpc::ClientContext c1, c2, c3;
  auto parse = client_->Parse(&c1, req);
  ASSERT_TRUE(parse) << parse.error().Text();
  EXPECT_EQ(parse->uast().token(), "def f(): pass");
  EXPECT_EQ(parse->elapsed().nanos(), 1500);
  auto native = client_->NativeParse(&c2, NativeParseRequest());
  ASSERT_TRUE(native);
  EXPECT_EQ(native->ast(), "(module)");
  auto version = client_->Version(&c3, VersionRequest());
  ASSERT_TRUE(version);
  EXPECT_EQ(version->version(), "v9");
  EXPECT_EQ(version->build().seconds(), 1700000000);
  // One call for each of the three methods, with none repeated or lost.
  EXPECT_EQ(impl->calls, 3);
}

TEST_F(ProtocolServerTest, MalformedRequestsNeverReachTheService) {
  auto impl = std::make_shared<CountingService>();
  SetDefaultService(impl);
  struct Case {
    const char* path;
    std::string data;
    std::string want;
  };
  // Lengths are given explicitly because some of the data contains a zero byte, at which a string
  // built from the bare literal would end.
  const Case cases[] = {
      {kParsePath, std::string("\x18\x00", 2), "proto: wrong wireType = 0 for field Content"},
      {kNativeParsePath, std::string("\x00", 1),
       "proto: NativeParseRequest: illegal tag 0 (wire type 0)"},
      {kParsePath, std::string("\x0A\x09short", 7), "unexpected EOF"},
      {kVersionPath, std::string("\x0F", 1), "proto: illegal wireType 7"},
  };
  for (const auto& c : cases) {
    grpc::Slice slice(c.data);
    grpc::ByteBuffer in(&slice, 1), out;
    grpc::ClientContext ctx;
    // The typed client can't send malformed bytes, so the call is made one level lower with raw
    // byte buffers, on the same channel and by path.
    grpc::internal::RpcMethod method(c.path, grpc::internal::RpcMethod::NORMAL_RPC);
    grpc::Status st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel_.get(), method, &ctx, in, &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << c.want;
    EXPECT_EQ(st.error_message(), c.want);
  }
  // Decoding fails before dispatch, so the counter must still be zero after all the rows.
  EXPECT_EQ(impl->calls, 0);
}

// Deep trees travel whole up to the nesting limit, in both directions, without exhausting the
// stacks of the server's or the client's threads; a deeper payload is refused.
class DeepTreeService : public CountingService {
 public:
  ParseResponse Parse(const ParseRequest& request) override {
    ++calls;
    ParseResponse r;
    sdk::v1::uast::Node* node = r.mutable_uast();
    // The response is level 0 and its tree starts at level 1.
    for (int depth = 1; depth < rpc::kMaxDepth; ++depth) node = node->add_children();
    // The loop adds kMaxDepth - 1 nodes below the root, so this leaf sits exactly at the limit.
    // With a limit of 4, the root is at level 1 and the children at 2, 3 and 4.
    node->set_token(request.content());
    return r;
  }
};

TEST_F(ProtocolServerTest, DeepTrees) {
  auto impl = std::make_shared<DeepTreeService>();
  SetDefaultService(impl);
  ParseRequest req;
  req.set_content("leaf");
  grpc::ClientContext ctx;
  auto r = client_->Parse(&ctx, req);
  ASSERT_TRUE(r) << r.error().Text();
  // Starts at 1 for the root, then adds one for each step down, so it ends as the level of the
  // leaf.
  int depth = 1;
  const sdk::v1::uast::Node* node = &r->uast();
  for (; node->children_size() > 0; node = &node->children(0)) ++depth;
  EXPECT_EQ(depth, rpc::kMaxDepth);
  EXPECT_EQ(node->token(), "leaf");

  // A response one level deeper than the limit is refused by the client.
  ParseResponse too_deep;
  sdk::v1::uast::Node* n = too_deep.mutable_uast();
  // Here the loop runs to kMaxDepth inclusive, one node more than in DeepTreeService, which puts
  // the last node at level kMaxDepth + 1.
  for (int d = 1; d <= rpc::kMaxDepth; ++d) n = n->add_children();
  ParseResponse back;
  // Encodes and decodes directly, without the server, so the refusal can only come from this step.
  errors::Error err = rpc::Decode(rpc::Encode(too_deep), &back);
  ASSERT_TRUE(err);
  EXPECT_TRUE(rpc::ErrTooDeep.Is(err));
}

TEST_F(ProtocolServerTest, ConcurrentCalls) {
  auto impl = std::make_shared<CountingService>();
  SetDefaultService(impl);
  constexpr int kThreads = 8, kCalls = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads run; the rest is
    // shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        ParseRequest req;
        // Every call sends a different text, such as "3/17", so a response delivered to the wrong
        // caller would not match.
        req.set_content(std::to_string(t) + "/" + std::to_string(i));
        grpc::ClientContext ctx;
        auto r = client_->Parse(&ctx, req);
        if (r && r->uast().token() == req.content()) ++good;
      }
    });
  }
  // All threads must finish before the counters are compared and the locals they refer to go away.
  for (auto& th : threads) th.join();
  // 8 threads with 25 calls each make 200. The client's count shows correct answers, the service's
  // that each call was handled once.
  EXPECT_EQ(good, kThreads * kCalls);
  EXPECT_EQ(impl->calls, kThreads * kCalls);
}

TEST_F(ProtocolServerTest, ClientReportsFailedCalls) {
  // Stops the server under a client that is already set up. TearDown resets this pointer again,
  // which does nothing once it is empty.
  serving_.reset();
  server_->Shutdown();
  grpc::ClientContext ctx;
  // Bounds the wait, so a call that finds no server ends with an error instead of hanging the
  // test.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  auto r = client_->Version(&ctx, VersionRequest());
  ASSERT_FALSE(r);
  // Only the kind of error is checked, not the status code, so an unreachable server and an
  // expired deadline would both pass.
  EXPECT_TRUE(rpc::ErrRPC.Is(r.error())) << r.error().Text();
}

}  // namespace
}  // namespace quorle::protocol
