#include "runtime/storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "runtime/testing/fixtures.h"

namespace quorle::runtime {
namespace {

namespace fs = std::filesystem;

// A driver image whose digest and writing are scripted, counting how often each is asked for.
class FakeImage : public DriverImage {
 public:
  FakeImage(std::string name, std::string hex) : name_(std::move(name)), hex_(std::move(hex)) {}

  errors::Result<runtime::Digest> Digest() const override {
    ++digest_calls;
    if (digest_error) return errors::Fail(digest_error);
    return NewDigest(hex_);
  }
  errors::Result<ImageInspectInfo> Inspect() const override { return ImageInspectInfo{}; }
  std::string Name() const override { return name_; }
  errors::Error WriteTo(const std::string& path) const override {
    ++write_calls;
    fs::create_directories(path);
    std::ofstream(path + "/manifest.toml") << testing::ManifestToml(language);
    std::ofstream(path + "/content") << content;
    if (populate) populate(path);
    if (write_error) return write_error;  // A partial tree and no configuration file.
    std::ofstream(path + ".json") << "{}\n";
    return {};
  }

  std::string language = "python";
  std::string content = "first";
  // Writes more of the root file system.
  std::function<void(const std::string&)> populate;
  errors::Error digest_error;
  errors::Error write_error;
  mutable int digest_calls = 0;
  mutable int write_calls = 0;

 private:
  std::string name_;
  std::string hex_;
};

const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StorageTest : public ::testing::Test {
 protected:
  std::string Images() const { return dir_.path() + "/images"; }
  // Every path below the storage root, to show that nothing is left behind.
  std::vector<std::string> Tree() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      out.push_back(fs::relative(e.path(), dir_.path()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir dir_;
  Storage storage_{dir_.path()};
};

TEST_F(StorageTest, FreshStorageHasNothingInstalled) {
  FakeImage image("alpine:3.6", kHexA);
  auto list = storage_.List();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(ErrDriverNotInstalled.Is(storage_.RootFS(image).error()));
  EXPECT_TRUE(ErrDriverNotInstalled.Is(storage_.Status(image).error()));
  EXPECT_TRUE(ErrDriverNotInstalled.Is(storage_.Remove(image)));
  EXPECT_EQ(storage_.RootFS(image).error().Text(), "driver not installed");
}

TEST_F(StorageTest, InstallsStatusesAndListsOneAndSeveralComponentNames) {
  FakeImage alpine("alpine:3.6", kHexA);
  FakeImage python("quorle/python-driver:latest", kHexB);
  python.language = "go";
  ASSERT_FALSE(storage_.Install(alpine, false));
  ASSERT_FALSE(storage_.Install(python, false));

  auto rootfs = storage_.RootFS(alpine);
  ASSERT_TRUE(rootfs);
  EXPECT_EQ(*rootfs, Images() + "/alpine:3.6/" + kHexA);
  EXPECT_TRUE(fs::exists(Images() + "/alpine:3.6/" + kHexA + ".json"));
  EXPECT_EQ(*storage_.RootFS(python), Images() + "/quorle/python-driver:latest/" + kHexB);

  auto status = storage_.Status(alpine);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->reference, "alpine:3.6");
  EXPECT_EQ(status->digest.Bytes().size(), 32u);
  EXPECT_EQ(status->digest.String(), kHexA);
  EXPECT_EQ(status->manifest->language, "python");

  auto list = storage_.List();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].reference, "alpine:3.6");
  EXPECT_EQ((*list)[1].reference, "quorle/python-driver:latest");
  EXPECT_EQ((*list)[1].digest.String(), kHexB);
  EXPECT_EQ((*list)[1].manifest->language, "go");
  // The staging area holds nothing once installs are done.
  EXPECT_TRUE(fs::is_empty(dir_.path() + "/tmp"));
}

TEST_F(StorageTest, InstallWithoutUpdateFetchesNothingAndUpdateAlwaysRewrites) {
  FakeImage image("quorle/ruby-driver:latest", kHexA);
  ASSERT_FALSE(storage_.Install(image, false));
  ASSERT_FALSE(storage_.Install(image, false));
  EXPECT_EQ(image.digest_calls, 1);
  EXPECT_EQ(image.write_calls, 1);

  // Same digest: removed and written again all the same.
  image.content = "second";
  ASSERT_FALSE(storage_.Install(image, true));
  EXPECT_EQ(image.write_calls, 2);
  EXPECT_EQ(ReadFile(*storage_.RootFS(image) + "/content"), "second");

  // A new digest replaces the old root file system; the old one's configuration stays.
  FakeImage changed("quorle/ruby-driver:latest", kHexB);
  ASSERT_FALSE(storage_.Install(changed, true));
  EXPECT_EQ(*storage_.RootFS(changed), Images() + "/quorle/ruby-driver:latest/" + kHexB);
  EXPECT_TRUE(fs::exists(Images() + "/quorle/ruby-driver:latest/" + kHexA + ".json"));
}

TEST_F(StorageTest, FailedInstallsLeaveNothingInstalledAndKeepTheOldCopy) {
  FakeImage broken("quorle/go-driver:latest", kHexA);
  broken.write_error = errors::Error::Plain("layer 2: connection reset");
  auto err = storage_.Install(broken, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "layer 2: connection reset");
  EXPECT_TRUE(ErrDriverNotInstalled.Is(storage_.RootFS(broken).error()));
  EXPECT_EQ(Tree(), (std::vector<std::string>{"tmp"}));

  // A working copy, then an update whose digest fails and one whose writing fails.
  FakeImage good("quorle/go-driver:latest", kHexA);
  ASSERT_FALSE(storage_.Install(good, false));
  auto before = Tree();
  FakeImage no_digest("quorle/go-driver:latest", kHexB);
  no_digest.digest_error = errors::Error::Plain("registry down");
  EXPECT_EQ(storage_.Install(no_digest, true).Text(), "registry down");
  EXPECT_EQ(no_digest.write_calls, 0);
  FakeImage half("quorle/go-driver:latest", kHexB);
  half.content = "half";
  half.write_error = errors::Error::Plain("disk full");
  EXPECT_EQ(storage_.Install(half, true).Text(), "disk full");
  EXPECT_EQ(Tree(), before);
  EXPECT_EQ(ReadFile(*storage_.RootFS(good) + "/content"), "first");
}

TEST_F(StorageTest, DirtyImagesFailEveryOperation) {
  FakeImage image("alpine:3.6", kHexA);
  ASSERT_FALSE(storage_.Install(image, false));
  // A stray file (and a symbolic link to a directory) beside the root file system change nothing.
  std::ofstream(Images() + "/alpine:3.6/notes.txt") << "x";
  fs::create_directory_symlink("/", Images() + "/alpine:3.6/link");
  ASSERT_TRUE(storage_.RootFS(image));
  ASSERT_TRUE(storage_.List());

  fs::create_directory(Images() + "/alpine:3.6/" + kHexB);
  EXPECT_TRUE(ErrDirtyDriverStorage.Is(storage_.RootFS(image).error()));
  EXPECT_TRUE(ErrDirtyDriverStorage.Is(storage_.Install(image, false)));
  EXPECT_TRUE(ErrDirtyDriverStorage.Is(storage_.Install(image, true)));
  EXPECT_TRUE(ErrDirtyDriverStorage.Is(storage_.Remove(image)));
  EXPECT_TRUE(ErrDirtyDriverStorage.Is(storage_.Status(image).error()));
  EXPECT_TRUE(ErrDirtyDriverStorage.Is(storage_.List().error()));
  EXPECT_EQ(image.write_calls, 1);
  EXPECT_EQ(storage_.Remove(image).Text(), "dirty driver storage");
}

TEST_F(StorageTest, RemoveKeepsBaseAndConfiguration) {
  FakeImage image("quorle/python-driver:latest", kHexA);
  ASSERT_FALSE(storage_.Install(image, false));
  ASSERT_FALSE(storage_.Remove(image));
  EXPECT_TRUE(ErrDriverNotInstalled.Is(storage_.RootFS(image).error()));
  EXPECT_TRUE(fs::is_directory(Images() + "/quorle/python-driver:latest"));
  EXPECT_TRUE(fs::exists(Images() + "/quorle/python-driver:latest/" + kHexA + ".json"));
  EXPECT_TRUE(fs::is_empty(dir_.path() + "/tmp"));
  // An emptied base directory is not an image: the list goes on without it.
  auto list = storage_.List();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->empty());
  ASSERT_FALSE(storage_.Install(image, false));
  EXPECT_TRUE(storage_.RootFS(image));
}

TEST_F(StorageTest, UnreadableManifestFailsStatusAndList) {
  FakeImage image("alpine:3.6", kHexA);
  ASSERT_FALSE(storage_.Install(image, false));
  fs::remove(*storage_.RootFS(image) + "/manifest.toml");
  EXPECT_FALSE(storage_.Status(image));
  EXPECT_FALSE(storage_.List());
}

TEST_F(StorageTest, StorageNamesStayInsideTheImagesDirectory) {
  // Names of the other transports are paths; a name that climbs out is refused before any
  // directory is read or removed.
  fs::create_directories(dir_.path() + "/victim/" + kHexA);
  for (const char* name : {"../victim", "a/../../victim", "..", "/", ""}) {
    FakeImage image(name, kHexA);
    EXPECT_TRUE(ErrInvalidStorageName.Is(storage_.RootFS(image).error())) << name;
    EXPECT_TRUE(ErrInvalidStorageName.Is(storage_.Remove(image))) << name;
    EXPECT_TRUE(ErrInvalidStorageName.Is(storage_.Install(image, true))) << name;
    EXPECT_EQ(image.write_calls, 0) << name;
  }
  EXPECT_TRUE(fs::is_directory(dir_.path() + "/victim/" + kHexA));
  // Cleaned names that stay inside are used as cleaned.
  FakeImage dotted("./a//b/../c:1", kHexA);
  ASSERT_FALSE(storage_.Install(dotted, false));
  EXPECT_EQ(*storage_.RootFS(dotted), Images() + "/a/c:1/" + kHexA);
}

// An install adds the mount points its containers need, resolving the image's links inside its
// root: a point the image has stays as it is, a link to a missing directory gets it made at the
// link's target in the root, and nothing is made outside the root.
TEST_F(StorageTest, InstallsMakeTheMountPointsInsideTheRoot) {
  Storage storage(dir_.path(), {"/proc/", "/dev/", "/tmp/", "/etc/localtime", "/run/lock"});
  const std::string outside = dir_.path() + "/outside";
  fs::create_directories(outside);
  FakeImage image("quorle/points:latest", kHexA);
  image.populate = [&](const std::string& root) {
    fs::create_directories(root + "/proc");
    std::ofstream(root + "/proc/keep") << "x";
    fs::create_directories(root + "/var");
    fs::create_symlink("/var/tmp", root + "/tmp");
    // Climbs far enough to reach the host's root from the staging directory.
    fs::create_symlink("../../../../../../../../../.." + outside, root + "/dev");
    fs::create_directories(root + "/usr/share/zoneinfo");
    std::ofstream(root + "/usr/share/zoneinfo/UTC") << "TZif";
    fs::create_directories(root + "/etc");
    fs::create_symlink("../usr/share/zoneinfo/UTC", root + "/etc/localtime");
  };
  ASSERT_FALSE(storage.Install(image, false));
  const std::string root = storage.RootFS(image).value();
  EXPECT_EQ(ReadFile(root + "/proc/keep"), "x");
  EXPECT_TRUE(fs::is_symlink(root + "/tmp"));
  EXPECT_TRUE(fs::is_directory(root + "/var/tmp"));
  EXPECT_TRUE(fs::is_symlink(root + "/dev"));
  EXPECT_TRUE(fs::is_empty(outside)) << "a link led the install out of the root";
  EXPECT_EQ(ReadFile(root + "/etc/localtime"), "TZif");
  EXPECT_TRUE(fs::is_regular_file(root + "/run/lock"));
  EXPECT_EQ(fs::file_size(root + "/run/lock"), 0u);
}

}  // namespace
}  // namespace quorle::runtime
