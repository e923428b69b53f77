/*
 * Checks Dial from the caller's side: address checking, retrying until the time limit, the network
 * kinds and abstract Unix sockets. Most tests that expect a connection start a FakeDaemon in this
 * process, dial it, wrap the channel in an rpc::Client and make one call, so the daemon's call
 * counter proves which server was reached. The timing checks depend on Dial validating the address
 * before it enters its retry loop and giving up only once its deadline has passed.
 */
#include "cli/quorlectl/cmd/dial.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>

#include "cli/quorlectl/cmd/fake_daemon.h"
#include "sdk/control/control.h"
#include "sdk/rpc/unary.h"

namespace quorle::quorlectl::cmd {
namespace {

namespace ctl = ::quorle::control;
using std::chrono::milliseconds;

// The limit given to Dial is 3000 ms but each case must fail within 1000 ms, so a malformed
// address that slipped into the retry loop would be noticed. The port is split off at the last
// colon: "::1:80" gives host "::1" and port "80", and the colons left in the host lead to the
// brackets error.
TEST(DialTest, MalformedTargetsFailAtOnce) {
  const struct {
    const char* network;
    std::string address;
    const errors::Kind* kind;
    const char* text;
  } cases[] = {
      {"udp", "127.0.0.1:1", &ErrUnknownNetwork,
       "unknown network kind \"udp\": use unix, tcp, tcp4 or tcp6"},
      {"", "/x", &ErrUnknownNetwork, "unknown network kind \"\": use unix, tcp, tcp4 or tcp6"},
      {"unix", "", &ErrBadAddress, "invalid unix address \"\": empty path"},
      {"unix", "/" + std::string(200, 'a'), &ErrBadAddress, nullptr},
      {"tcp", "127.0.0.1", &ErrBadAddress, "invalid tcp address \"127.0.0.1\": missing port"},
      {"tcp", "127.0.0.1:", &ErrBadAddress, "invalid tcp address \"127.0.0.1:\": missing port"},
      {"tcp6", "::1:80", &ErrBadAddress,
       "invalid tcp6 address \"::1:80\": an IPv6 host must be written in brackets"},
      {"tcp6", "[::1:80", &ErrBadAddress, "invalid tcp6 address \"[::1:80\": missing ']'"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto channel = Dial(c.network, c.address, milliseconds(3000));
    ASSERT_FALSE(channel.has_value()) << c.network << " " << c.address;
    EXPECT_TRUE(c.kind->Is(channel.error())) << channel.error().Text();
    // The 201-byte path has no expected text, because its message contains the size of sun_path,
    // which depends on the platform.
    if (c.text != nullptr) {
      EXPECT_EQ(channel.error().Text(), c.text);
    }
    // Nothing to wait for: a malformed target cannot start working.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
  }
}

// Each connect fails at once because the file does not exist, so the pauses use up the time: 50,
// 100 and 200 ms, then the 50 ms that remain of 400. The attempt after the last pause supplies the
// cause at the end of the text.
TEST(DialTest, NobodyListeningFailsAfterTheTimeLimitWithTheLastCause) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/none.sock";
  const auto start = std::chrono::steady_clock::now();
  auto channel = Dial("unix", path, milliseconds(400));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(channel.has_value());
  EXPECT_TRUE(ErrDialTimeout.Is(channel.error()));
  EXPECT_EQ(channel.error().Text(), "cannot connect to unix \"" + path +
                                        "\" within 400ms: connect: no such file or directory");
  // Dial sets its deadline after `start` was read and reports a timeout only once the clock has
  // reached it, so this lower bound cannot fail by chance.
  EXPECT_GE(took, milliseconds(400));
}

// Pauses of 50, 100 and 200 ms put the attempts near 0, 50, 150 and 350 ms, so the fourth is
// normally the first to find a socket that appears at about 300 ms.
TEST(DialTest, ConnectsToADaemonThatStartsListeningLate) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/late.sock";
  std::unique_ptr<testutil::FakeDaemon> daemon;
  std::thread starter([&] {
    std::this_thread::sleep_for(milliseconds(300));
    daemon = std::make_unique<testutil::FakeDaemon>(testutil::FakeDaemon::Network::kUnix, path);
  });
  const auto start = std::chrono::steady_clock::now();
  auto channel = Dial("unix", path, milliseconds(4000));
  const auto took = std::chrono::steady_clock::now() - start;
  // The join must come before the assertion, which may return early: destroying a joinable thread
  // ends the process. It also makes the thread's write to `daemon` visible before Calls reads it.
  starter.join();
  ASSERT_TRUE(channel.has_value()) << channel.error().Text();
  EXPECT_GE(took, milliseconds(300));
  const rpc::Client client(*channel);
  grpc::ClientContext context;
  EXPECT_TRUE(client.Call(ctl::kDriverPoolStates, &context, {}));
  // Connection attempts are not calls, so the count shows the one request made through the client.
  EXPECT_EQ(daemon->Calls(), 1);
}

TEST(DialTest, ReachesTheDaemonOverEachNetworkKind) {
  testutil::FakeDaemon unix_daemon;
  testutil::FakeDaemon tcp_daemon(testutil::FakeDaemon::Network::kTcp);
  const std::string port = tcp_daemon.address().substr(tcp_daemon.address().rfind(':') + 1);
  const struct {
    const char* network;
    std::string address;
    testutil::FakeDaemon* daemon;
  } cases[] = {
      {"unix", unix_daemon.address(), &unix_daemon},
      {"tcp", tcp_daemon.address(), &tcp_daemon},
      {"tcp4", tcp_daemon.address(), &tcp_daemon},
      {"tcp", "localhost:" + port, &tcp_daemon},
  };
  for (const auto& c : cases) {
    auto channel = Dial(c.network, c.address, milliseconds(3000));
    ASSERT_TRUE(channel.has_value())
        << c.network << " " << c.address << ": " << channel.error().Text();
    const rpc::Client client(*channel);
    grpc::ClientContext context;
    // Three rows share tcp_daemon and its counter keeps growing, so the check is on the difference
    // and not on a fixed number.
    const int before = c.daemon->Calls();
    EXPECT_TRUE(client.Call(ctl::kDriverPoolStates, &context, {}));
    EXPECT_EQ(c.daemon->Calls(), before + 1);
  }
}

TEST(DialTest, LeadingAtNamesAnAbstractSocket) {
  // A plain listener is enough: the dial ends once the socket is connected.
  const std::string name = "quorlectl-dial-test-" + std::to_string(::getpid());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // The first byte of sun_path stays NUL from the zero initialization, which is what marks the
  // name as abstract.
  std::memcpy(sun.sun_path + 1, name.data(), name.size());
  // The kernel compares abstract names by length, so this must equal the length Dial computes. For
  // a 5-byte name both give the offset of sun_path plus 6: here 1 + 5, in Dial 6 for "@" and the
  // name, plus 1, minus 1.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sun), len), 0) << std::strerror(errno);
  // Nothing accepts the connection; a Unix stream connect succeeds as soon as it is queued in the
  // backlog.
  ASSERT_EQ(::listen(listener, 4), 0);
  auto channel = Dial("unix", "@" + name, milliseconds(2000));
  EXPECT_TRUE(channel.has_value()) << channel.error().Text();
  // The same name as a path names nothing.
  auto missing = Dial("unix", name, milliseconds(100));
  EXPECT_FALSE(missing.has_value());
  ::close(listener);
}

}  // namespace
}  // namespace quorle::quorlectl::cmd
