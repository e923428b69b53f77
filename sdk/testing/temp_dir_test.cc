#include "sdk/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quorle::testutil {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, MadeFreshAndRemovedWithItsContent) {
  std::string path;
  {
    TempDir a("temp-dir-test-");
    TempDir b("temp-dir-test-");
    path = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_EQ(fs::path(a.path()).filename().string().rfind("temp-dir-test-", 0), 0u) << a.path();
    EXPECT_EQ(a / "x", a.path() + "/x");
    fs::create_directories(a / "sub/deeper");
    std::ofstream(a / "sub/deeper/file") << "data";
    ASSERT_TRUE(fs::exists(a / "sub/deeper/file"));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDirTest, FailureToMakeItThrows) {
  try {
    TempDir dir("no/such/parent/");
    ADD_FAILURE() << "made " << dir.path();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no/such/parent/XXXXXX: no such file or directory"),
              std::string::npos)
        << e.what();
  }
}

// What the tests put in the directory may be gone already, or may not be removable; the
// destructor must not throw either way.
TEST(TempDirTest, RemovedAlreadyIsNotAnError) {
  auto dir = std::make_unique<TempDir>("temp-dir-test-");
  fs::remove_all(dir->path());
  EXPECT_NO_THROW(dir.reset());
}

}  // namespace
}  // namespace quorle::testutil
