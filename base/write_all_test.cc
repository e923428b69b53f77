#include "base/write_all.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace quorle::base {
namespace {

TEST(WriteAll, EveryByteArrivesInOrderThroughAFullPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  std::string data(1 << 20, '\0');  // far more than a pipe holds: the writer waits for the reader
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(r.get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  EXPECT_FALSE(WriteAll(w.get(), data, "pipe"));
  w.Reset();
  reader.join();
  EXPECT_EQ(got, data);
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

}  // namespace
}  // namespace quorle::base
