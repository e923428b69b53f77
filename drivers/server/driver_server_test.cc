/*
 * Checks how a driver's command line is parsed, then exercises a driver's service end to end over
 * gRPC on a Unix socket. The parsing tests pass argument arrays to ParseDriverOptions and compare
 * the fields or the error text. The service tests hand a stub to Serve, which builds service,
 * server, listener and client in that order. Calls then run from client_ through the socket to the
 * stub, whose counter shows how many arrived. Serving has to stop before the server is shut down.
 */
#include "drivers/server/driver_server.h"

#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/rpc/dial.h"
#include "sdk/rpc/wire.h"
#include "sdk/server/listener.h"
#include "sdk/testing/temp_dir.h"

namespace quorle::drivers {
namespace {

namespace pb = sdk::v1::protocol;

// Options here come as a name and a value in separate arguments. The first element is the program
// path and must not be refused as a stray argument.
TEST(ParseDriverOptions, ReadsTheContractLine) {
  std::vector<const char*> argv = {"/opt/driver/bin/driver",
                                   "--log-level",
                                   "debug",
                                   "--log-format",
                                   "json",
                                   "--log-fields",
                                   R"({"id":"x","language":"go"})",
                                   "--network",
                                   "unix",
                                   "--address",
                                   "/tmp/rpc.sock"};
  auto opts = ParseDriverOptions(argv.size(), argv.data());
  ASSERT_TRUE(opts) << opts.error().Text();
  EXPECT_EQ(opts->log_level, "debug");
  EXPECT_EQ(opts->log_format, "json");
  EXPECT_EQ(opts->log_fields, R"({"id":"x","language":"go"})");
  EXPECT_EQ(opts->network, "unix");
  EXPECT_EQ(opts->address, "/tmp/rpc.sock");
}

// An option written as --log-level= has a value, the empty string, so it is not refused as lacking
// one. The options left out fall back to "text" and "unix".
TEST(ParseDriverOptions, EqualsFormAndDefaults) {
  std::vector<const char*> argv = {"driver", "--address=/run/x.sock", "--log-level="};
  auto opts = ParseDriverOptions(argv.size(), argv.data());
  ASSERT_TRUE(opts) << opts.error().Text();
  EXPECT_EQ(opts->address, "/run/x.sock");
  EXPECT_EQ(opts->log_level, "");
  EXPECT_EQ(opts->log_format, "text");
  EXPECT_EQ(opts->network, "unix");
}

TEST(ParseDriverOptions, RefusesBadLines) {
  struct Case {
    std::vector<const char*> argv;
    std::string error;
  };
  // One case for each kind of refusal: an unknown name, a known name at the end of the line with
  // no value after it, and a word that is no option.
  std::vector<Case> cases = {
      {{"driver", "--port", "1"}, "usage: unknown option --port"},
      {{"driver", "--address"}, "usage: option --address needs a value"},
      {{"driver", "serve"}, "usage: unexpected argument \"serve\""},
  };
  for (const auto& c : cases) {
    auto opts = ParseDriverOptions(c.argv.size(), c.argv.data());
    ASSERT_FALSE(opts) << c.error;
    EXPECT_EQ(opts.error().Text(), c.error);
  }
}

// Counts the calls that reach it and answers Parse with the request's content as the token.
class CountingService : public protocol::Service {
 public:
  protocol::ParseResponse Parse(const protocol::ParseRequest& request) override {
    ++calls;
    protocol::ParseResponse r;
    // Echoing the content lets a test tell that an answer belongs to its own request, which
    // matters when calls overlap.
    r.mutable_uast()->set_token(request.content());
    r.mutable_elapsed()->set_nanos(1500);
    return r;
  }
  protocol::NativeParseResponse NativeParse(const protocol::NativeParseRequest&) override {
    ++calls;
    protocol::NativeParseResponse r;
    r.set_ast("(module)");
    return r;
  }
  protocol::VersionResponse Version(const protocol::VersionRequest&) override {
    ++calls;
    protocol::VersionResponse r;
    r.set_version("v9");
    r.mutable_build()->set_seconds(1700000000);
    return r;
  }
  // Atomic because gRPC may run handlers on several threads at once, and ConcurrentCalls expects
  // the exact total.
  std::atomic<int> calls{0};
};

// Parse answered in wire pieces, as the tree-sitter drivers answer it.
class WireService final : public WireParser {
 public:
  WireParse ParseWire(const protocol::ParseRequest& request) override {
    ++calls;
    protocol::ParseResponse head;
    head.set_status(sdk::v1::protocol::ERROR);
    head.add_errors("wire");
    protocol::ParseResponse body;
    body.mutable_uast()->set_token("wire:" + request.content());
    // Protobuf parsers merge concatenated encodings, so the status and errors in the first piece
    // and the tree in the second read as one ParseResponse. The 4 is the field number under which
    // the client finds uast.
    return {rpc::Encode(head), rpc::EncodeField(4, rpc::Encode(body.uast()))};
  }
  // Answers empty and counts nothing, so a request routed here instead of to ParseWire would fail
  // the test on both token and count.
  protocol::ParseResponse Parse(const protocol::ParseRequest&) override { return {}; }
  protocol::NativeParseResponse NativeParse(const protocol::NativeParseRequest&) override {
    return {};
  }
  protocol::VersionResponse Version(const protocol::VersionRequest&) override { return {}; }
  std::atomic<int> calls{0};
};

// A driver's service on a gRPC server serving a Unix socket in a temporary directory, as
// RunDriver serves it, and a client connected to it.
class DriverServiceTest : public ::testing::Test {
 protected:
  void Serve(std::shared_ptr<protocol::Service> impl) {
    service_ = std::make_unique<DriverService>(std::move(impl));
    grpc::ServerBuilder builder;
    // The builder keeps a plain pointer, so service_ has to outlive the server. No listening port
    // is added: connections come in through the Listener below.
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    // Each serving gets its own socket name, rpc1.sock and then rpc2.sock, because one test calls
    // Serve twice in the same directory.
    const std::string socket = dir_ / ("rpc" + std::to_string(++servings_) + ".sock");
    auto listener = server::Listener::Listen("unix", socket);
    ASSERT_TRUE(listener) << listener.error().Text();
    listener_ = std::move(*listener);
    serving_ = std::make_unique<server::Serving>(server_.get(), listener_.get());
    auto channel = rpc::Dial("unix", socket);
    ASSERT_TRUE(channel) << channel.error().Text();
    client_ = std::make_unique<rpc::Client>(*channel);
  }
  // Also called in the middle of a test and before any Serve, so both steps must cope with null:
  // reset does nothing then, and server_ is checked.
  void TearDown() override {
    serving_.reset();
    if (server_) server_->Shutdown();
  }

  // Members are destroyed from the bottom up: the client goes first, serving_ before the listener
  // and server it was given pointers to, and the directory last.
  quorle::testutil::TempDir dir_{"driver-server-test-"};
  int servings_ = 0;
  std::unique_ptr<DriverService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<server::Listener> listener_;
  std::unique_ptr<server::Serving> serving_;
  std::unique_ptr<rpc::Client> client_;
};

TEST_F(DriverServiceTest, CallsReachTheImplementation) {
  auto impl = std::make_shared<CountingService>();
  Serve(impl);
  protocol::ParseRequest req;
  // The byte \xff is not valid UTF-8, so this also checks that content travels as raw bytes.
  req.set_content("def f(): pass \xff");
  // A ClientContext may be used for one call only, hence three of them.
  grpc::ClientContext c1, c2, c3;
  auto parse = client_->Call(protocol::kParse, &c1, req);
  ASSERT_TRUE(parse) << parse.error().Text();
  EXPECT_EQ(parse->uast().token(), req.content());
  EXPECT_EQ(parse->elapsed().nanos(), 1500);
  auto native = client_->Call(protocol::kNativeParse, &c2, protocol::NativeParseRequest());
  ASSERT_TRUE(native);
  EXPECT_EQ(native->ast(), "(module)");
  auto version = client_->Call(protocol::kVersion, &c3, protocol::VersionRequest());
  ASSERT_TRUE(version);
  EXPECT_EQ(version->version(), "v9");
  EXPECT_EQ(version->build().seconds(), 1700000000);
  EXPECT_EQ(impl->calls, 3);
}

TEST_F(DriverServiceTest, AWireParsersPiecesAreTheAnswer) {
  auto impl = std::make_shared<WireService>();
  Serve(impl);
  protocol::ParseRequest req;
  req.set_content(std::string(2 << 20, 'x'));  // large: the memory goes back afterwards
  grpc::ClientContext ctx;
  auto parse = client_->Call(protocol::kParse, &ctx, req);
  ASSERT_TRUE(parse) << parse.error().Text();
  EXPECT_EQ(parse->status(), sdk::v1::protocol::ERROR);
  EXPECT_EQ(std::vector<std::string>(parse->errors().begin(), parse->errors().end()),
            std::vector<std::string>{"wire"});
  EXPECT_EQ(parse->uast().token(), "wire:" + req.content());
  // WireService sets elapsed in neither piece, so its presence here means it was added on the way
  // to the client.
  EXPECT_TRUE(parse->has_elapsed());
  EXPECT_EQ(impl->calls, 1);
}

TEST_F(DriverServiceTest, MalformedRequestsNeverReachTheImplementation) {
  for (bool wire : {false, true}) {
    // In the second round this stops the first round's server before Serve replaces the members.
    TearDown();
    std::shared_ptr<protocol::Service> impl;
    if (wire) {
      impl = std::make_shared<WireService>();
    } else {
      impl = std::make_shared<CountingService>();
    }
    Serve(impl);
    struct Case {
      const char* path;
      std::string data;
      std::string want;
    };
    // A tag is the field number times 8 plus the wire type. 0x18 is 24, field 3 with type 0, where
    // Content needs type 2. 0x0A is field 1 with type 2, and its length says 9 while 5 bytes
    // follow. 0x0F is field 1 with type 7, which does not exist. The explicit string lengths keep
    // the zero bytes.
    const Case cases[] = {
        {protocol::kParse.path, std::string("\x18\x00", 2),
         "proto: wrong wireType = 0 for field Content"},
        {protocol::kNativeParse.path, std::string("\x00", 1),
         "proto: NativeParseRequest: illegal tag 0 (wire type 0)"},
        {protocol::kParse.path, std::string("\x0A\x09short", 7), "unexpected EOF"},
        {protocol::kVersion.path, std::string("\x0F", 1), "proto: illegal wireType 7"},
    };
    for (const auto& c : cases) {
      grpc::Slice slice(c.data);
      grpc::ByteBuffer in(&slice, 1), out;
      grpc::ClientContext ctx;
      // Sent as raw bytes, because the typed Call takes a message and could not produce these
      // encodings.
      grpc::Status st = client_->CallBytes(c.path, &ctx, in, &out);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << c.want;
      EXPECT_EQ(st.error_message(), c.want);
    }
    if (wire) {
      EXPECT_EQ(static_cast<WireService&>(*impl).calls, 0);
    } else {
      EXPECT_EQ(static_cast<CountingService&>(*impl).calls, 0);
    }
  }
}

// Deep trees travel whole up to the nesting limit, in both directions, without exhausting the
// stacks of the server's or the client's threads.
class DeepTreeService : public CountingService {
 public:
  protocol::ParseResponse Parse(const protocol::ParseRequest& request) override {
    ++calls;
    protocol::ParseResponse r;
    // The loop adds kMaxDepth - 1 descendants below this root. With a limit of 3 it would run for
    // depths 1 and 2, leaving the last node at level 3.
    sdk::v1::uast::Node* node = r.mutable_uast();
    // The response is level 0 and its tree starts at level 1.
    for (int depth = 1; depth < rpc::kMaxDepth; ++depth) node = node->add_children();
    node->set_token(request.content());
    return r;
  }
};

TEST_F(DriverServiceTest, DeepTrees) {
  Serve(std::make_shared<DeepTreeService>());
  protocol::ParseRequest req;
  req.set_content("leaf");
  grpc::ClientContext ctx;
  auto r = client_->Call(protocol::kParse, &ctx, req);
  ASSERT_TRUE(r) << r.error().Text();
  // Starts at 1 to count the tree's root, matching the levels used when the tree was built.
  int depth = 1;
  const sdk::v1::uast::Node* node = &r->uast();
  for (; node->children_size() > 0; node = &node->children(0)) ++depth;
  EXPECT_EQ(depth, rpc::kMaxDepth);
  EXPECT_EQ(node->token(), "leaf");
}

TEST_F(DriverServiceTest, ConcurrentCalls) {
  auto impl = std::make_shared<CountingService>();
  Serve(impl);
  constexpr int kThreads = 8, kCalls = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t. Everything else
    // is captured by reference and stays alive until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        protocol::ParseRequest req;
        req.set_content(std::to_string(t) + "/" + std::to_string(i));
        grpc::ClientContext ctx;
        auto r = client_->Call(protocol::kParse, &ctx, req);
        if (r && r->uast().token() == req.content()) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, kThreads * kCalls);
  EXPECT_EQ(impl->calls, kThreads * kCalls);
}

TEST_F(DriverServiceTest, ClientReportsFailedCalls) {
  Serve(std::make_shared<CountingService>());
  // The same order as in TearDown, which later repeats both steps. The client keeps its channel,
  // so the call below meets a server that has gone.
  serving_.reset();
  server_->Shutdown();
  grpc::ClientContext ctx;
  // Bounds the wait, so a call that hangs ends as a failure after two seconds.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  auto r = client_->Call(protocol::kVersion, &ctx, protocol::VersionRequest());
  ASSERT_FALSE(r);
  EXPECT_TRUE(rpc::ErrRPC.Is(r.error())) << r.error().Text();
}

}  // namespace
}  // namespace quorle::drivers
