#include "base/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace quorle::base {
namespace {

// Far more than a pipe or a socket buffer holds, so the writer waits for the reader and its calls
// come back short.
TEST(WriteAll, EveryByteArrivesInOrderThroughAFullChannel) {
  struct Case {
    const char* name;
    int (*open)(int fds[2]);
    errors::Error (*put)(int fd, std::string_view data, const std::string& what);
  };
  const Case cases[] = {
      {"WriteAll through a pipe", [](int fds[2]) { return pipe2(fds, O_CLOEXEC); }, WriteAll},
      {"SendAll through a socket",
       [](int fds[2]) { return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }, SendAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(c.open(fds), 0);
    UniqueFd r(fds[0]), w(fds[1]);
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
    std::string got;
    std::thread reader([&] {
      char buf[4096];
      for (ssize_t n; (n = read(r.get(), buf, sizeof buf)) > 0;) got.append(buf, n);
    });
    EXPECT_FALSE(c.put(w.get(), data, "data"));
    w.Reset();
    reader.join();
    EXPECT_EQ(got, data);
  }
}

TEST(WriteAll, FailureNamesWhatWasWritten) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  errors::Error err = WriteAll(r.get(), "x", "state.json");  // the read end takes no writes
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), EBADF);
  EXPECT_EQ(err.Text().rfind("write state.json: ", 0), 0u) << err.Text();
}

TEST(SendAll, APeerThatWentAwayIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  b.Reset();
  // With SIGPIPE at its default action, a plain write here would end the test program.
  errors::Error err = SendAll(a.get(), "x", "init request");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), EPIPE);
  EXPECT_EQ(err.Text().rfind("send init request: ", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace quorle::base
