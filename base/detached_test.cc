#include "base/detached.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>

namespace quorle::base {
namespace {

TEST(RunDetached, RunsTheFunctionOnAnotherThread) {
  std::promise<std::thread::id> ran;
  auto id = ran.get_future();
  ASSERT_FALSE(RunDetached([&ran] { ran.set_value(std::this_thread::get_id()); }));
  EXPECT_NE(id.get(), std::this_thread::get_id());
}

// A process whose user may have no more tasks cannot make a thread: the failure comes back as an
// error, where std::thread alone would have thrown (and ended a process whose caller is a
// library's callback). Only a user without the right to exceed the limit feels it, so the child
// becomes nobody first.
TEST(RunDetached, AThreadThatCannotBeMadeIsAnError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit one{1, 1};
    if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &one) != 0) _exit(2);
    bool ran = false;
    errors::Error err = RunDetached([&ran] { ran = true; });
    _exit(err && err.Text().find("start a thread") != std::string::npos && !ran ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not become nobody; 1: no error or fn ran";
}

}  // namespace
}  // namespace quorle::base
