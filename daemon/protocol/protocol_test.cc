/*
 * Tests the control protocol in three layers: the text forms alone, the free functions over a fake
 * `Service`, and whole calls through client, Unix socket and server. The fake reaches the code
 * under test through the process-wide `DefaultService` slot, so the fixtures fill the slot before
 * each test and empty it afterwards. A test sets the fake's fields first and then makes the call
 * that reads them.
 */
#include "daemon/protocol/protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "daemon/protocol/client.h"
#include "daemon/protocol/server.h"
#include "sdk/rpc/dial.h"
#include "sdk/rpc/unary.h"
#include "sdk/rpc/wire.h"
#include "sdk/server/listener.h"
#include "sdk/testing/temp_dir.h"

namespace quorle::daemon::protocol {
namespace {

TEST(TextFormTest, Status) {
  // The last two values have no name. The negative one checks that the sign is kept in the
  // fallback text.
  const std::pair<int64_t, const char*> cases[] = {
      {pb::CREATED, "Created"}, {pb::RUNNING, "Running"}, {pb::PAUSING, "Pausing"},
      {pb::PAUSED, "Paused"},   {pb::STOPPED, "Stopped"}, {9, "Status(9)"},
      {-3, "Status(-3)"}};
  for (const auto& [value, want] : cases) EXPECT_EQ(StatusString(value), want);
}

TEST(TextFormTest, InstanceStateWireAndText) {
  DriverInstanceState s;
  s.set_id("01h");
  s.set_status(pb::RUNNING);
  // No processes: no field 5; `created` written although unset.
  const std::string want(
      "\x0A\x03"
      "01h"
      "\x18\x01"
      "\x22\x0B\x08\x80\x92\xB8\xC3\x98\xFE\xFF\xFF\xFF\x01",
      20);
  // The expected literal is cut after \x03 because a hex escape would otherwise swallow the digits
  // of "01h" as well. Its length is 2 + 3 + 2 + 13 = 20 bytes.
  EXPECT_EQ(rpc::Encode(s), want);
  // `created` is missing here although the encoding above has it: Encode wrote it without setting
  // it in `s`.
  EXPECT_EQ(MessageString(s), "id: \"01h\" status: RUNNING");
}

// A control service with fixed answers; optionally failing, optionally slow.
class FakeService : public Service {
 public:
  errors::Result<std::vector<DriverInstanceState>> DriverInstanceStates() override {
    // The delay comes before the failure check, so a failing call takes as long as a successful
    // one.
    std::this_thread::sleep_for(delay);
    if (fail) return errors::Fail(errors::Error::Plain("container state: permission denied"));
    DriverInstanceState s;
    s.set_id("01a");
    s.set_image("docker://quorle/go-driver:latest");
    s.add_processes(42);
    s.mutable_created()->set_seconds(1700000000);
    return std::vector<DriverInstanceState>{s};
  }
  std::map<std::string, DriverPoolState> DriverPoolStates() override {
    std::this_thread::sleep_for(delay);
    return pools;
  }
  // Plain fields without a lock: they must be set before the call that reads them, which may run
  // on a server thread.
  bool fail = false;
  std::chrono::milliseconds delay{0};
  std::map<std::string, DriverPoolState> pools;
};

// Puts a fresh fake into the slot for each test. Emptying the slot in TearDown keeps the fake from
// answering tests that run later in the same process.
class FreeFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDefaultService(fake_); }
  void TearDown() override { SetDefaultService(nullptr); }
  std::shared_ptr<FakeService> fake_ = std::make_shared<FakeService>();
};

TEST_F(FreeFunctionsTest, PoolStates) {
  DriverPoolStatesResponse none = DriverPoolStates();
  EXPECT_EQ(none.state_size(), 0);
  EXPECT_EQ(none.errors_size(), 0);
  EXPECT_TRUE(none.has_elapsed());
  // 0x12 is the tag of field 2 with wire type 2, (2 << 3) | 2 = 18, so the encoding begins
  // directly with the elapsed time.
  EXPECT_EQ(rpc::Encode(none).substr(0, 1), "\x12") << "elapsed written even with no pools";

  DriverPoolState go;
  go.set_wanted(2);
  go.set_running(1);
  go.set_success(10);
  // The "python" pool has no counter set. It must still appear as a key in the answer.
  fake_->pools = {{"go", go}, {"python", DriverPoolState()}};
  DriverPoolStatesResponse two = DriverPoolStates();
  ASSERT_EQ(two.state_size(), 2);
  EXPECT_EQ(two.state().at("go").SerializeAsString(), go.SerializeAsString());
  EXPECT_TRUE(two.state().contains("python"));
}

TEST_F(FreeFunctionsTest, InstanceStates) {
  DriverInstanceStatesResponse ok = DriverInstanceStates();
  ASSERT_EQ(ok.state_size(), 1);
  EXPECT_EQ(ok.state(0).id(), "01a");
  EXPECT_EQ(ok.errors_size(), 0);

  // The same fake now fails. Its error text must arrive word for word in the response, and the
  // elapsed time must be there too.
  fake_->fail = true;
  DriverInstanceStatesResponse failed = DriverInstanceStates();
  EXPECT_EQ(failed.state_size(), 0);
  ASSERT_EQ(failed.errors_size(), 1);
  EXPECT_EQ(failed.errors(0), "container state: permission denied");
  EXPECT_TRUE(failed.has_elapsed());
}

TEST_F(FreeFunctionsTest, ElapsedCoversTheServiceCall) {
  fake_->delay = std::chrono::milliseconds(20);
  for (int64_t ns : {DriverPoolStates().elapsed().nanos() +
                         DriverPoolStates().elapsed().seconds() * 1'000'000'000LL,
                     DriverInstanceStates().elapsed().nanos() +
                         DriverInstanceStates().elapsed().seconds() * 1'000'000'000LL}) {
    // 20 ms in nanoseconds. sleep_for blocks for at least the time given but may take longer, so
    // only a lower bound can be checked.
    EXPECT_GE(ns, 20'000'000);
  }
}

// Uses no fixture and empties the slot itself, so the result does not depend on which tests ran
// before.
TEST(EmptySlotTest, AnswersAnErrorInsteadOfFailing) {
  SetDefaultService(nullptr);
  DriverPoolStatesResponse pools = DriverPoolStates();
  ASSERT_EQ(pools.errors_size(), 1);
  EXPECT_EQ(pools.errors(0), "no default service registered");
  EXPECT_EQ(pools.state_size(), 0);
  DriverInstanceStatesResponse instances = DriverInstanceStates();
  ASSERT_EQ(instances.errors_size(), 1);
  EXPECT_EQ(instances.errors(0), "no default service registered");
}

// The control protocol served on a Unix socket, as quorled serves it, and quorlectl's client.
class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDefaultService(fake_);
    grpc::ServerBuilder builder;
    // The service must be registered before BuildAndStart. The returned pointer is kept in the
    // fixture because the server goes on using the service.
    service_ = RegisterProtocolServiceServer(&builder, NewProtocolServiceServer());
    server_ = builder.BuildAndStart();
    auto listener = quorle::server::Listener::Listen("unix", dir_ / "ctl.sock");
    // A fatal failure here ends SetUp, but GoogleTest still runs TearDown. That works because
    // `server_` is already built and resetting an empty `serving_` does nothing.
    ASSERT_TRUE(listener) << listener.error().Text();
    listener_ = std::move(*listener);
    serving_ = std::make_unique<quorle::server::Serving>(server_.get(), listener_.get());
    auto channel = rpc::Dial("unix", dir_ / "ctl.sock");
    ASSERT_TRUE(channel) << channel.error().Text();
    channel_ = *channel;
    client_ = NewProtocolServiceClient(channel_);
  }
  void TearDown() override {
    // Serving was given raw pointers to the server and the listener, so it goes first, while both
    // exist. The slot is emptied last, after Shutdown, so that calls still running find the fake.
    serving_.reset();
    server_->Shutdown();
    SetDefaultService(nullptr);
  }

  std::shared_ptr<FakeService> fake_ = std::make_shared<FakeService>();
  quorle::testutil::TempDir dir_{"control-test-"};
  // Members are destroyed in reverse order, so the service declared here outlives the server that
  // uses it, and the directory above outlives the listener whose socket lies in it.
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<quorle::server::Listener> listener_;
  std::unique_ptr<quorle::server::Serving> serving_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<ProtocolServiceClient> client_;
};

TEST_F(ControlServerTest, BothMethods) {
  DriverPoolState py;
  py.set_wanted(3);
  py.set_exited(1);
  fake_->pools = {{"python", py}};
  // A ClientContext can be used for one call only, hence two of them.
  grpc::ClientContext c1, c2;
  auto pools = client_->DriverPoolStates(&c1, DriverPoolStatesRequest());
  ASSERT_TRUE(pools) << pools.error().Text();
  ASSERT_EQ(pools->state_size(), 1);
  EXPECT_EQ(pools->state().at("python").wanted(), 3);
  EXPECT_EQ(pools->state().at("python").exited(), 1);

  auto instances = client_->DriverInstanceStates(&c2, DriverInstanceStatesRequest());
  ASSERT_TRUE(instances) << instances.error().Text();
  ASSERT_EQ(instances->state_size(), 1);
  EXPECT_EQ(instances->state(0).image(), "docker://quorle/go-driver:latest");
  EXPECT_EQ(instances->state(0).created().seconds(), 1700000000);
  ASSERT_EQ(instances->state(0).processes_size(), 1);
  EXPECT_EQ(instances->state(0).processes(0), 42);
}

TEST_F(ControlServerTest, MalformedRequests) {
  // Each case pairs a path with the raw request bytes and the error text expected. The lengths are
  // explicit because a NUL byte would end a C string. 0x0F is 1 * 8 + 7, field 1 with wire type 7;
  // 0x0A 0x03 announces three bytes that never follow.
  const std::pair<const char*, std::pair<std::string, std::string>> cases[] = {
      {kDriverPoolStatesPath,
       {std::string("\x00", 1), "proto: DriverPoolStatesRequest: illegal tag 0 (wire type 0)"}},
      {kDriverInstanceStatesPath, {std::string("\x0F", 1), "proto: illegal wireType 7"}},
      {kDriverInstanceStatesPath, {std::string("\x0A\x03", 2), "unexpected EOF"}},
  };
  for (const auto& [path, c] : cases) {
    // The typed client can only send well-formed messages, so the bytes go out as a raw ByteBuffer
    // on the same channel.
    grpc::Slice slice(c.first);
    grpc::ByteBuffer in(&slice, 1), out;
    grpc::ClientContext ctx;
    grpc::internal::RpcMethod method(path, grpc::internal::RpcMethod::NORMAL_RPC);
    grpc::Status st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel_.get(), method, &ctx, in, &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), c.second);
  }
}

}  // namespace
}  // namespace quorle::daemon::protocol
