#include "sdk/server/listener.h"

#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "sdk/protocol/protocol.pb.h"
#include "sdk/rpc/dial.h"
#include "sdk/rpc/unary.h"
#include "sdk/testing/temp_dir.h"

namespace quorle::server {
namespace {

namespace fs = std::filesystem;
namespace pb = sdk::v1::protocol;
using testutil::TempDir;

constexpr rpc::Method<pb::VersionRequest, pb::VersionResponse> kVersion{"/test.Svc/Version"};

// Answers Version with "v1".
class VersionService final : public rpc::Service {
 public:
  VersionService() {
    Handle<pb::VersionRequest, pb::VersionResponse>(
        kVersion, [](grpc::ServerContext*, const pb::VersionRequest&, pb::VersionResponse* r) {
          r->set_version("v1");
          return grpc::Status::OK;
        });
  }
};

// A started gRPC server without ports of its own, answering Version with "v1".
class PortlessServer {
 public:
  PortlessServer() {
    grpc::ServerBuilder builder;
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~PortlessServer() { server_->Shutdown(); }
  grpc::Server* get() { return server_.get(); }

 private:
  VersionService service_;
  std::unique_ptr<grpc::Server> server_;
};

std::string AskVersion(const std::string& network, const std::string& address) {
  auto channel = rpc::Dial(network, address);
  if (!channel) return channel.error().Text();
  grpc::ClientContext ctx;
  auto r = rpc::Client(*channel).Call(kVersion, &ctx, pb::VersionRequest());
  return r ? r->version() : r.error().Text();
}

TEST(ListenerTest, ServesOnEachNetwork) {
  TempDir dir;
  struct Case {
    std::string network, address;
  };
  std::vector<Case> cases = {
      {"unix", dir / "rpc.sock"}, {"tcp", "127.0.0.1:0"}, {"tcp4", "127.0.0.1:0"}};
  if (int fd = ::socket(AF_INET6, SOCK_STREAM, 0); fd >= 0) {
    ::close(fd);
    cases.push_back({"tcp6", "[::1]:0"});
  }
  for (const auto& c : cases) {
    PortlessServer server;
    auto listener = Listener::Listen(c.network, c.address);
    ASSERT_TRUE(listener) << listener.error().Text();
    Serving serving(server.get(), listener->get());
    EXPECT_EQ(AskVersion(c.network, (*listener)->address()), "v1") << c.network;
    // A second connection gets its own transport.
    EXPECT_EQ(AskVersion(c.network, (*listener)->address()), "v1") << c.network;
    EXPECT_FALSE((*listener)->Close());
    errors::Error end = serving.Wait();
    EXPECT_TRUE(ErrListenerClosed.Is(end)) << end.Text();
  }
}

TEST(ListenerTest, TcpReportsTheBoundPort) {
  auto listener = Listener::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Text();
  const std::string& address = (*listener)->address();
  ASSERT_TRUE(address.starts_with("127.0.0.1:")) << address;
  EXPECT_NE(address, "127.0.0.1:0");
}

TEST(ListenerTest, UnixSocketFileLifecycle) {
  TempDir dir;
  const std::string path = dir / "ctl.sock";
  {
    auto listener = Listener::Listen("unix", path);
    ASSERT_TRUE(listener) << listener.error().Text();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    // A path in use is refused and left alone.
    auto again = Listener::Listen("unix", path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "listen unix " + path + ": bind: address already in use");
    EXPECT_TRUE(fs::exists(path));

    EXPECT_FALSE((*listener)->Close());
    EXPECT_FALSE(fs::exists(path)) << "close removes the socket file it made";
    EXPECT_TRUE(ErrListenerClosed.Is((*listener)->Close())) << "a second close fails";
  }
  {
    // A file put at the path after ours was removed by someone else is not ours to delete.
    auto listener = Listener::Listen("unix", path);
    ASSERT_TRUE(listener) << listener.error().Text();
    fs::remove(path);
    std::ofstream(path) << "someone else's";
    EXPECT_FALSE((*listener)->Close());
    EXPECT_TRUE(fs::exists(path));
  }
  {
    // The destructor closes and cleans up too.
    fs::remove(path);
    auto listener = Listener::Listen("unix", path);
    ASSERT_TRUE(listener) << listener.error().Text();
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(ListenerTest, BadAddresses) {
  TempDir dir;
  struct Case {
    std::string network, address, want;
  };
  const Case cases[] = {
      {"udp", "127.0.0.1:1", "listen udp 127.0.0.1:1: unknown network udp"},
      {"tcp", "127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"unix", dir / "no/such/dir/x.sock",
       "listen unix " + (dir / "no/such/dir/x.sock") + ": bind: no such file or directory"},
      {"unix", "", "listen unix : bind: invalid argument"},
  };
  for (const auto& c : cases) {
    auto l = Listener::Listen(c.network, c.address);
    ASSERT_FALSE(l) << c.network << " " << c.address;
    EXPECT_EQ(l.error().Text(), c.want);
    EXPECT_TRUE(ErrListen.Is(l.error()));
  }
}

TEST(ListenerTest, CloseWakesAWaitingAccept) {
  auto listener = Listener::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Text();
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->Accept(); });
  // The accept is blocked: nobody connects.
  EXPECT_EQ(accepted.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE((*listener)->Close());
  auto result = accepted.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "use of closed network connection");
  EXPECT_TRUE(ErrListenerClosed.Is((*listener)->Accept().error()));
}

TEST(ListenerTest, CloseEndsConcurrentAccepts) {
  // Two threads wait and one connection arrives: one thread gets it, and the other must still be
  // woken by Close rather than stay blocked in accept(2).
  auto listener = Listener::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Text();
  Listener* l = listener->get();
  auto first = std::async(std::launch::async, [l] { return l->Accept(); });
  auto second = std::async(std::launch::async, [l] { return l->Accept(); });

  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(l->address().substr(10))));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Wait for the connection to be taken, then close.
  while (first.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
         second.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
  }
  EXPECT_FALSE(l->Close());
  int accepted = 0, closed = 0;
  for (auto* f : {&first, &second}) {
    auto r = f->get();
    if (r) {
      ++accepted;
      ::close(*r);
    } else if (ErrListenerClosed.Is(r.error())) {
      ++closed;
    }
  }
  ::close(client);
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(closed, 1);
}

TEST(ListenerTest, ServingStopsWhenDestroyed) {
  PortlessServer server;
  auto listener = Listener::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Text();
  const std::string address = (*listener)->address();
  {
    Serving serving(server.get(), listener->get());
    EXPECT_EQ(AskVersion("tcp4", address), "v1");
  }
  // The listener is closed: new connections are refused.
  EXPECT_TRUE(ErrListenerClosed.Is((*listener)->Accept().error()));
  rpc::DialOptions quick;
  quick.timeout = std::chrono::milliseconds(200);
  auto ch = rpc::Dial("tcp4", address, quick);
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().Text(), "dial tcp4 " + address + ": connect: connection refused");
}

// gRPC's HTTP/2 transport needs a byte stream; over SOCK_SEQPACKET every read takes one record
// and drops what does not fit, so any frame larger than a read breaks the connection. A
// unixpacket listener opens, but serving on it is refused with a clear error.
TEST(ListenerTest, UnixpacketIsRefusedForServing) {
  TempDir dir;
  const std::string path = dir / "packet.sock";
  auto listener = Listener::Listen("unixpacket", path);
  ASSERT_TRUE(listener) << listener.error().Text();
  PortlessServer server;
  errors::Error err = Serve(server.get(), listener->get());
  ASSERT_TRUE(err);
  EXPECT_TRUE(ErrPacketListener.Is(err));
  EXPECT_EQ(err.Text(), "cannot serve gRPC on unixpacket listener " + path +
                            ": HTTP/2 needs a stream socket, use unix");
}

}  // namespace
}  // namespace quorle::server
