/*
 * Runs a real Frontend on two Unix sockets and calls it over real gRPC channels. The fixture
 * starts the server, then gives each listener a thread that runs its accept loop; closing the
 * listeners ends those loops before the frontend is destroyed. The tests send raw bytes to check
 * routing and status codes, typed calls from many threads to check concurrency, and a hand-driven
 * stream to follow a health watch through a change.
 */
#include "daemon/frontend.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/proto/health.pb.h"
#include "sdk/control/control.h"
#include "sdk/protocol/protocol.h"
#include "sdk/rpc/buffer.h"
#include "sdk/testing/temp_dir.h"

namespace quorle::daemon {
namespace {

namespace health = ::grpc::health::v1;
using testutil::TempDir;

constexpr const char* kHealthCheck = "/grpc.health.v1.Health/Check";
constexpr const char* kHealthWatch = "/grpc.health.v1.Health/Watch";

template <class Message>
grpc::ByteBuffer Bytes(const Message& message) {
  grpc::ByteBuffer buffer;
  // An error converts to true, so EXPECT_FALSE means that the encoding succeeded.
  EXPECT_FALSE(rpc::EncodeBuffer(message, &buffer));
  return buffer;
}

// Sends the bytes as they are, so a test can put a malformed message on the wire.
grpc::ByteBuffer Raw(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

health::HealthCheckRequest Service(const std::string& name) {
  health::HealthCheckRequest request;
  request.set_service(name);
  return request;
}

// A frontend with three completion queues on two Unix sockets, in front of a daemon with no
// pools: what needs no driver (the version, an empty request, health, the control protocol).
class FrontendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto parse = server::Listener::Listen("unix", dir_.path() + "/parse.sock");
    auto control = server::Listener::Listen("unix", dir_.path() + "/control.sock");
    // Both results are checked before they are dereferenced below.
    ASSERT_TRUE(parse && control);
    parse_listener_ = *std::move(parse);
    control_listener_ = *std::move(control);
    // Start comes before the threads because Serve hands connections to the server that Start
    // builds.
    ASSERT_FALSE(frontend_.Start(3));
    // Serve blocks until its listener closes, so each one needs its own thread. The flag marks the
    // connections as parse (false) or control (true).
    serving_.emplace_back([this] { (void)frontend_.Serve(parse_listener_.get(), false); });
    serving_.emplace_back([this] { (void)frontend_.Serve(control_listener_.get(), true); });
  }

  void TearDown() override {
    // TearDown runs even when an assertion stopped SetUp early, and the listeners may then still
    // be null.
    if (parse_listener_) (void)parse_listener_->Close();
    if (control_listener_) (void)control_listener_->Close();
    // Joining here keeps the accept loops from outliving the frontend, and a thread must be joined
    // before its destructor runs.
    for (std::thread& t : serving_) t.join();
  }

  std::shared_ptr<grpc::Channel> Channel(bool control) {
    return grpc::CreateChannel("unix:" + dir_.path() + (control ? "/control.sock" : "/parse.sock"),
                               grpc::InsecureChannelCredentials());
  }

  TempDir dir_;
  Daemon daemon_{"v-test", nullptr};
  ParseService parse_{daemon_, std::chrono::seconds(5)};
  ControlService control_{[this] { return daemon_.Current(); }};
  // Declared after the services it holds by reference, so it is destroyed before them. Both limits
  // are 4 << 20 = 4,194,304 bytes.
  Frontend frontend_{parse_, control_, {4 << 20, 4 << 20}};
  std::unique_ptr<server::Listener> parse_listener_, control_listener_;
  std::vector<std::thread> serving_;
};

// Each listener answers its own protocol, health and nothing of the other's.
TEST_F(FrontendTest, EachListenerServesItsOwnMethods) {
  struct Case {
    bool control;
    const char* path;
    grpc::ByteBuffer request;
    grpc::StatusCode code;
  };
  // A message of zero bytes is a valid protobuf request with every field at its default. A
  // default-constructed ByteBuffer would hold no message at all.
  const grpc::ByteBuffer empty(nullptr, 0);
  // Each row names the listener called, the method, the request and the status expected. For
  // example, the version method on control matches neither control method nor a health method, so
  // it falls through to UNIMPLEMENTED.
  const Case cases[] = {
      {false, protocol::kVersion.path, empty, grpc::StatusCode::OK},
      {false, protocol::kParse.path, empty, grpc::StatusCode::OK},
      {false, protocol::kNativeParse.path, empty, grpc::StatusCode::OK},
      {false, control::kDriverPoolStates.path, empty, grpc::StatusCode::UNIMPLEMENTED},
      {false, control::kDriverInstanceStates.path, empty, grpc::StatusCode::UNIMPLEMENTED},
      {true, control::kDriverPoolStates.path, empty, grpc::StatusCode::OK},
      {true, control::kDriverInstanceStates.path, empty, grpc::StatusCode::OK},
      {true, protocol::kVersion.path, empty, grpc::StatusCode::UNIMPLEMENTED},
      {true, protocol::kParse.path, empty, grpc::StatusCode::UNIMPLEMENTED},
      {false, "/no.Such/Method", empty, grpc::StatusCode::UNIMPLEMENTED},
      {false, kHealthCheck, Bytes(Service("")), grpc::StatusCode::OK},
      {false, kHealthCheck, Bytes(Service(protocol::kServiceName)), grpc::StatusCode::OK},
      {false, kHealthCheck, Bytes(Service(control::kServiceName)), grpc::StatusCode::NOT_FOUND},
      {true, kHealthCheck, Bytes(Service(control::kServiceName)), grpc::StatusCode::OK},
      {true, kHealthCheck, Bytes(Service(protocol::kServiceName)), grpc::StatusCode::NOT_FOUND},
      // A service name longer than the request.
      {false, kHealthCheck, Raw(std::string("\x0a\x05", 2)), grpc::StatusCode::INTERNAL},
  };
  rpc::Client parse(Channel(false)), control(Channel(true));
  for (const Case& c : cases) {
    // A ClientContext serves one call only, so each case makes its own.
    grpc::ClientContext ctx;
    grpc::ByteBuffer answer;
    grpc::Status status = (c.control ? control : parse).CallBytes(c.path, &ctx, c.request, &answer);
    EXPECT_EQ(status.error_code(), c.code)
        << c.path << (c.control ? " on control: " : " on parse: ") << status.error_message();
  }
}

// Many callers on connections of their own, spread over the queues, all answered.
TEST_F(FrontendTest, ConcurrentCallersAreAllAnswered) {
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      // Odd callers use the control listener and even ones the parse listener, four of each, so
      // both kinds of call are in progress together.
      rpc::Client client(Channel(i % 2 == 1));
      for (int k = 0; k < 50; ++k) {
        grpc::ClientContext ctx;
        if (i % 2 == 1) {
          control::DriverPoolStatesResponse response;
          // Failures are left uncounted here and show up as a shortfall in the total.
          if (client.Call(control::kDriverPoolStates, &ctx, {}, &response).ok()) ++answered;
        } else {
          protocol::VersionResponse response;
          if (client.Call(protocol::kVersion, &ctx, {}, &response).ok() &&
              response.version() == "v-test") {
            ++answered;
          }
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  // Read after the joins, when no caller can still add to it: 8 callers times 50 calls is 400.
  EXPECT_EQ(answered, 8 * 50);
}

// A watch hears the health now and again when shutdown begins; a check then says the same.
TEST_F(FrontendTest, AWatchHearsTheServerStopServing) {
  grpc::GenericStub stub(Channel(false));
  grpc::CompletionQueue queue;
  grpc::ClientContext ctx;
  auto call = stub.PrepareCall(&ctx, kHealthWatch, &queue);
  // Waits for one event and returns whether its operation succeeded. Every operation uses a null
  // tag, so events can't be told apart: only one may be pending at a time, each followed by its
  // own next().
  auto next = [&queue] {
    void* tag = nullptr;
    bool ok = false;
    EXPECT_TRUE(queue.Next(&tag, &ok));
    return ok;
  };
  call->StartCall(nullptr);
  ASSERT_TRUE(next());
  call->Write(Bytes(Service("")), nullptr);
  ASSERT_TRUE(next());
  call->WritesDone(nullptr);
  ASSERT_TRUE(next());
  // The buffer is local, so the read must complete before the lambda returns. A failed read leaves
  // the response at its default status, which matches neither value expected below.
  auto read = [&] {
    grpc::ByteBuffer message;
    call->Read(&message, nullptr);
    health::HealthCheckResponse response;
    if (next()) {
      EXPECT_FALSE(rpc::DecodeBuffer(message, &response));
    }
    return response.status();
  };
  // Reading the first answer before the change also proves that the watch is registered, since the
  // frontend lists it before its first push.
  EXPECT_EQ(read(), health::HealthCheckResponse::SERVING);
  // Pushes to the open watches from this thread. If the first write is still ending, its
  // completion sends the new status instead.
  frontend_.SetServing(false);
  EXPECT_EQ(read(), health::HealthCheckResponse::NOT_SERVING);

  rpc::Client client(Channel(false));
  grpc::ClientContext check_ctx;
  grpc::ByteBuffer answer;
  ASSERT_TRUE(client.CallBytes(kHealthCheck, &check_ctx, Bytes(Service("")), &answer).ok());
  health::HealthCheckResponse response;
  ASSERT_FALSE(rpc::DecodeBuffer(answer, &response));
  EXPECT_EQ(response.status(), health::HealthCheckResponse::NOT_SERVING);

  // The caller leaves: the watch ends with the call.
  ctx.TryCancel();
  grpc::Status status;
  call->Finish(&status, nullptr);
  // Collects the event of Finish; status is filled in only once it has arrived.
  next();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  queue.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  // gRPC requires a completion queue to be shut down and drained before it is destroyed; Next
  // returns false once nothing is left.
  while (queue.Next(&tag, &ok)) {
  }
}

}  // namespace
}  // namespace quorle::daemon
