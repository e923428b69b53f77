/*
 * Dials real servers and addresses that must fail, on Unix sockets and on TCP. `VersionServer`
 * runs a one-method service, and `AskVersion` makes a call through the dialled channel, so success
 * means that a request was answered, not just that a socket opened. The failure tests compare the
 * full error text, including the network and address that `Dial` adds.
 */
#include "sdk/rpc/dial.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "sdk/protocol/protocol.pb.h"
#include "sdk/rpc/unary.h"
#include "sdk/testing/temp_dir.h"

namespace quorle::rpc {
namespace {

namespace pb = sdk::v1::protocol;
using testutil::TempDir;

// Shared by the service and the client, so both use the same path and message types.
constexpr Method<pb::VersionRequest, pb::VersionResponse> kVersion{"/test.Svc/Version"};

// Answers Version with "v1".
class VersionService final : public Service {
 public:
  VersionService() {
    Handle<pb::VersionRequest, pb::VersionResponse>(
        kVersion, [](grpc::ServerContext*, const pb::VersionRequest&, pb::VersionResponse* r) {
          r->set_version("v1");
          return grpc::Status::OK;
        });
  }
};

// A gRPC server answering Version with "v1", listening on `uri` ("unix:..." or "127.0.0.1:0").
class VersionServer {
 public:
  explicit VersionServer(const std::string& uri) {
    grpc::ServerBuilder builder;
    // gRPC stores the bound port in `port_` when the server starts; with port 0 in the address,
    // that is the one the system picked.
    builder.AddListeningPort(uri, grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~VersionServer() { server_->Shutdown(); }
  int port() const { return port_; }

 private:
  // Declared before `server_`, so it is destroyed after the server that uses it.
  VersionService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

std::string AskVersion(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::ClientContext ctx;
  auto r = Client(channel).Call(kVersion, &ctx, pb::VersionRequest());
  // A failed call returns its error text, which then shows up in the comparison with "v1".
  return r ? r->version() : r.error().Text();
}

TEST(DialTest, UnixAndTcp) {
  TempDir dir;
  const std::string path = dir / "rpc.sock";
  VersionServer unix_server("unix:" + path);
  auto unix_channel = Dial("unix", path);
  ASSERT_TRUE(unix_channel) << unix_channel.error().Text();
  EXPECT_EQ(AskVersion(*unix_channel), "v1");

  VersionServer tcp_server("127.0.0.1:0");
  ASSERT_GT(tcp_server.port(), 0);
  // The server listens on an IPv4 address, so "tcp6" is not tried here.
  for (const char* network : {"tcp", "tcp4"}) {
    auto ch = Dial(network, "127.0.0.1:" + std::to_string(tcp_server.port()));
    ASSERT_TRUE(ch) << network << ": " << ch.error().Text();
    EXPECT_EQ(AskVersion(*ch), "v1") << network;
  }
}

TEST(DialTest, Failures) {
  TempDir dir;
  const std::string missing = dir / "missing.sock";
  struct Case {
    std::string network, address, want;
  };
  const Case cases[] = {
      {"unix", missing, "dial unix " + missing + ": connect: no such file or directory"},
      {"udp", "127.0.0.1:1", "dial udp 127.0.0.1:1: unknown network udp"},
      {"unixpacket", missing,
       "dial unixpacket " + missing +
           ": gRPC cannot run over a unixpacket (SOCK_SEQPACKET) socket"},
      {"tcp", "127.0.0.1", "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"unix", std::string(200, 'x'),
       "dial unix " + std::string(200, 'x') + ": connect: invalid argument"},
  };
  // Only the missing socket gets as far as waiting for a channel; the other cases fail while the
  // endpoint is being made. The short limit keeps that one wait brief.
  DialOptions quick;
  quick.timeout = std::chrono::milliseconds(200);
  for (const auto& c : cases) {
    auto ch = Dial(c.network, c.address, quick);
    ASSERT_FALSE(ch) << c.network << " " << c.address;
    EXPECT_EQ(ch.error().Text(), c.want);
    EXPECT_TRUE(ErrDial.Is(ch.error()));
  }
}

TEST(DialTest, GivesUpWhenThePeerNeverAnswers) {
  // A socket that is listening but never speaks gRPC: the kernel accepts the connection, the
  // channel never becomes ready.
  TempDir dir;
  const std::string path = dir / "mute.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The backlog leaves room for the channel's connection and for the probe that `Dial` makes
  // afterwards, as nothing here calls accept.
  ASSERT_EQ(::listen(fd, 4), 0);
  DialOptions options;
  options.timeout = std::chrono::milliseconds(300);
  // `fd` stays open until Dial returns. If it were closed earlier, the probe would be refused, and
  // the error would name that instead of the deadline.
  auto ch = Dial("unix", path, options);
  ::close(fd);
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().Text(), "dial unix " + path + ": context deadline exceeded");
  EXPECT_TRUE(ErrDeadlineExceeded.Is(ch.error()));
}

}  // namespace
}  // namespace quorle::rpc
