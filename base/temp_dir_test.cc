/*
 * Checks against the real file system that a temporary directory is private, disappears with its
 * contents, changes owner on a move, and reports a failed creation by its pattern. The tests copy
 * paths out first, since an object that is gone or moved from can no longer supply them.
 */
#include "base/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace quorle::base {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, PrivateAndRemovedWithItsContents) {
  std::string path;
  {
    auto dir = TempDir::Make("quorle-base-test-");
    ASSERT_TRUE(dir) << dir.error().Text();
    path = dir->path();
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("quorle-base-test-")) << path;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits as well, so the mode must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    fs::create_directories(*dir / "a/b");
    std::ofstream(*dir / "a/b/file") << "x";
    fs::create_symlink("/", *dir / "root-link");  // removed as a link, never followed
  }
  EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists("/etc"));
}

TEST(TempDir, MovingHandsTheDirectoryOn) {
  auto made = TempDir::Make("quorle-base-test-");
  ASSERT_TRUE(made);
  const std::string path = made->path();
  TempDir owner = std::move(*made);
  EXPECT_EQ(owner.path(), path);
  EXPECT_TRUE(made->path().empty());
  // The moved-from path is empty, so the Remove in this assignment returns early; a stale path
  // would delete the directory owner now holds.
  made = TempDir::Make("quorle-base-test-");  // assigning over the moved-from object
  EXPECT_TRUE(fs::exists(path)) << "a moved-from directory is not removed by its old owner";

  auto other = TempDir::Make("quorle-base-test-");
  ASSERT_TRUE(other);
  const std::string other_path = other->path();
  owner = std::move(*other);  // assignment removes what the target held
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(owner.path(), other_path);
}

TEST(TempDir, FailureNamesThePattern) {
  auto dir = TempDir::Make("x-", "/nonexistent/parent");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(),
            "make temporary directory /nonexistent/parent/x-XXXXXX: no such file or directory");
  EXPECT_EQ(dir.error().Code(), ENOENT);
}

}  // namespace
}  // namespace quorle::base
