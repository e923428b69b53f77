/*
 * Runs the HTTP client against a scripted server on a Unix socket in a temporary directory, so
 * most cases need no network or TLS. The server thread takes one connection at a time, reads once,
 * writes its fixed reply without looking at the request, and then holds or closes the connection.
 * That choice decides how an incomplete reply ends: held, the client runs into its stall time-out;
 * closed, it sees the body cut short.
 */
#include "runtime/http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "runtime/testing/fixtures.h"

namespace quorle::runtime {
namespace {

// A Unix-socket server that answers each connection with `reply` and then holds it open without
// sending more until the server is destroyed, or with `hold` false closes it at once.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string reply, bool hold = true)
      : reply_(std::move(reply)), hold_(hold) {
    path_ = dir_.path() + "/http.sock";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // `copy` writes no terminator; the zeroed `addr` and the byte left free at the end supply it.
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening begins before the thread exists, so a client may connect as soon as the
    // constructor returns; the connection queues until it is accepted.
    EXPECT_EQ(listen(listener_, 4), 0);
    EXPECT_EQ(pipe2(wake_, O_CLOEXEC), 0);
    thread_ = std::thread([this] {
      std::vector<int> held;
      for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // There is no time-out, so only a connection or the wake pipe ends the wait. The pipe is
        // checked before accepting, so shutdown wins over a pending client.
        if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) break;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char request[4096];
        (void)!read(fd, request, sizeof request);
        (void)!write(fd, reply_.data(), reply_.size());
        if (hold_) {
          // Keeping the descriptor open denies the client an end of file.
          held.push_back(fd);
        } else {
          close(fd);
        }
      }
      for (int fd : held) close(fd);
    });
  }
  ~ScriptedServer() {
    (void)!write(wake_[1], "x", 1);
    // The thread polls the listener and the pipe, so it must have ended before they are closed.
    thread_.join();
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
  }
  HttpRequest Request() const {
    HttpRequest r;
    r.url = "http://localhost/x";
    r.unix_socket = path_;
    r.stall_timeout = std::chrono::milliseconds(300);
    return r;
  }

 private:
  testing::TempDir dir_;
  std::string path_;
  std::string reply_;
  bool hold_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

TEST(HttpResponseTest, ReadsHeadersAndBodyAndCapsWhatIsHeldInMemory) {
  ScriptedServer server(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\nDocker-Content-Digest: sha256:x\r\n"
      "Connection: close\r\n\r\n0123456789");
  auto response = HttpResponse::Start(server.Request());
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ((*response)->Status(), 404);
  EXPECT_EQ((*response)->Header("docker-content-digest"), "sha256:x");
  EXPECT_EQ((*response)->Header("Absent"), "");
  char buf[4];
  auto n = (*response)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "0123");
  // Four of the ten bytes are consumed, so exactly six remain: a body equal to the limit is
  // accepted. The connection stays open, so the end comes from Content-Length.
  auto rest = (*response)->ReadAll(6);
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_EQ(*rest, "456789");

  auto again = HttpResponse::Start(server.Request());
  ASSERT_TRUE(again);
  // Ten bytes against a limit of nine: one too many is enough to fail.
  auto capped = (*again)->ReadAll(9);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(ErrHttpTooLarge.Is(capped.error())) << capped.error().Text();
}

TEST(HttpResponseTest, StallsEndTransfersWhereverTheyStop) {
  // Before the status line, and in the middle of a body.
  ScriptedServer silent("");
  auto start = HttpResponse::Start(silent.Request());
  ASSERT_FALSE(start);
  EXPECT_TRUE(ErrHttpStalled.Is(start.error()));
  EXPECT_EQ(start.error().Text(), "GET http://localhost/x: no data received for 300ms");

  ScriptedServer partial("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc");
  auto response = HttpResponse::Start(partial.Request());
  ASSERT_TRUE(response) << response.error().Text();
  // The limit is far above the declared 1000 bytes, so the size cap cannot be what ends this read.
  auto body = (*response)->ReadAll(1 << 20);
  ASSERT_FALSE(body);
  EXPECT_TRUE(ErrHttpStalled.Is(body.error())) << body.error().Text();
}

TEST(HttpResponseTest, ConnectionFailuresAndTruncatedBodiesAreErrors) {
  // Closes after 3 of the 1000 promised bytes, which must count as a transport failure and not as
  // a short but complete body.
  ScriptedServer truncated("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc", false);
  auto response = HttpResponse::Start(truncated.Request());
  ASSERT_TRUE(response) << response.error().Text();
  auto body = (*response)->ReadAll(1 << 20);
  ASSERT_FALSE(body);
  EXPECT_TRUE(ErrHttpRequest.Is(body.error())) << body.error().Text();
  EXPECT_FALSE(ErrHttpStalled.Is(body.error())) << body.error().Text();

  HttpRequest request;
  request.url = "http://localhost/x";
  request.unix_socket = "/nonexistent/quorle.sock";
  auto refused = HttpResponse::Start(request);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(ErrHttpRequest.Is(refused.error()));

  // Plain http is refused for anything but a Unix socket: registries are reached over TLS.
  request.unix_socket.clear();
  request.url = "http://127.0.0.1:1/v2/";
  auto plain = HttpResponse::Start(request);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(ErrHttpRequest.Is(plain.error())) << plain.error().Text();
}

}  // namespace
}  // namespace quorle::runtime
