#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace quorle::base {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesWhatItHoldsOnEveryWayOut) {
  int a = OpenNull(), b = OpenNull();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    UniqueFd fd(a);
    EXPECT_TRUE(fd);
    EXPECT_EQ(fd.get(), a);
    fd.Reset(b);  // Reset closes the old descriptor at once.
    EXPECT_FALSE(IsOpen(a));
    EXPECT_TRUE(IsOpen(b));
  }
  EXPECT_FALSE(IsOpen(b)) << "destruction must close";

  int c = OpenNull(), d = OpenNull();
  UniqueFd from(c), to(d);
  to = std::move(from);  // Assignment closes what `to` held and takes `from`'s.
  EXPECT_FALSE(IsOpen(d));
  EXPECT_EQ(to.get(), c);
  EXPECT_FALSE(from);
  UniqueFd moved(std::move(to));
  EXPECT_EQ(moved.get(), c);
  EXPECT_EQ(to.get(), -1);
}

TEST(UniqueFd, ReleaseGivesUpAndCloseReports) {
  int a = OpenNull();
  int released;
  {
    UniqueFd fd(a);
    released = fd.Release();
    EXPECT_FALSE(fd);
  }
  EXPECT_EQ(released, a);
  EXPECT_TRUE(IsOpen(a)) << "a released descriptor belongs to the caller";

  UniqueFd owned(a);
  EXPECT_EQ(owned.Close(), 0);
  EXPECT_FALSE(IsOpen(a));
  EXPECT_FALSE(owned);
  EXPECT_EQ(owned.Close(), 0) << "closing nothing succeeds";

  // A descriptor that is no longer open (closed behind the object's back) reports EBADF.
  int b = OpenNull();
  UniqueFd stale(b);
  ::close(b);
  errno = 0;
  EXPECT_EQ(stale.Close(), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace quorle::base
