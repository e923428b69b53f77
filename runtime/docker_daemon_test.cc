// The "docker-daemon" transport against a real Docker Engine (the running one, or Debian's
// dockerd started for the test), with images loaded by skopeo.
#include "runtime/docker_daemon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "runtime/driver_image.h"
#include "runtime/http.h"
#include "runtime/storage.h"
#include "runtime/testing/fixtures.h"
#include "runtime/transport_settings.h"
#include "utils/image_config.h"

namespace quorle::runtime {
namespace {

namespace fs = std::filesystem;
using testing::Dir;
using testing::File;
using testing::ReadFile;

// Engine temporary copies live in TMPDIR: count ours to show they are deleted.
size_t SpoolDirs(const std::string& tmp) {
  // Counts by name prefix, so anything else the test leaves in the directory does not disturb the
  // result.
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(tmp)) {
    if (e.path().filename().string().starts_with("quorle-engine-")) ++n;
  }
  return n;
}

// The Engine and its two images are set up once and shared by the tests. Each test gets its own
// tmp_ for exported copies and its own scratch_ for storage.
class DockerDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = new testing::Engine();
    layouts_ = new testing::TempDir();
    // The second layer exercises each kind of change: it replaces etc/config, gives etc a later
    // time, removes old through the whiteout .wh.old and adds new. It leaves manifest.toml alone.
    layers_ = {testing::MakeLayer({Dir("etc", 1000000000), File("etc/config", "one and more"),
                                   Dir("old"), File("old/a", "a"),
                                   File("manifest.toml", testing::ManifestToml("ruby"))}),
               testing::MakeLayer({Dir("etc", 1200000000), File("etc/config", "two"),
                                   File(".wh.old", ""), File("new", "n")})};
    // Images a and b share their layers and differ only in X, so a difference between them can
    // come only from the configuration.
    testing::WriteOciLayout(layouts_->path() + "/a", "a", layers_, {"PATH=/bin", "X=1"});
    testing::WriteOciLayout(layouts_->path() + "/b", "b", layers_, {"PATH=/bin", "X=2"});
    engine_->Load(layouts_->path() + "/a", "a", "quorle-test/ruby-driver:a");
    engine_->Load(layouts_->path() + "/b", "b", "quorle-test/ruby-driver:b");
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete layouts_;
  }
  void SetUp() override {
    // The settings are one mutable object for the whole process, so a test that changes
    // engine_socket would otherwise affect those after it.
    saved_ = DefaultTransportSettings();
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    DefaultTransportSettings() = saved_;
    unsetenv("TMPDIR");
  }

  TransportSettings saved_;
  testing::TempDir tmp_;
  testing::TempDir scratch_;
  static inline testing::Engine* engine_ = nullptr;
  static inline testing::TempDir* layouts_ = nullptr;
  // Kept after loading so that tests can compute the expected digest from the raw tar bytes.
  static inline std::vector<testing::Layer> layers_;
};

TEST_F(DockerDaemonTest, InstallsFromTheEngine) {
  auto image = NewDriverImage("docker-daemon:quorle-test/ruby-driver:a");
  ASSERT_TRUE(image);
  EXPECT_EQ((*image)->Name(), "quorle-test/ruby-driver:a");

  // The Engine's layers are the plain tar streams: the digest is over their digests.
  auto digest = (*image)->Digest();
  ASSERT_TRUE(digest) << digest.error().Text();
  EXPECT_EQ(*digest,
            ComputeDigest({testing::Sha256(layers_[0].tar), testing::Sha256(layers_[1].tar)}));
  // Image b has another environment but the same layers, and the digest covers layers only, so
  // both digests must match.
  auto other = NewDriverImage("docker-daemon:quorle-test/ruby-driver:b");
  ASSERT_TRUE(other);
  EXPECT_EQ(*(*other)->Digest(), *digest);
  auto info = (*image)->Inspect();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->tag, "a");
  EXPECT_EQ(info->os, "linux");

  Storage storage(scratch_.path());
  auto err = storage.Install(**image, false);
  ASSERT_FALSE(err) << err.Text();
  auto rootfs = storage.RootFS(**image);
  ASSERT_TRUE(rootfs);
  EXPECT_EQ(*rootfs, scratch_.path() + "/images/quorle-test/ruby-driver:a/" + digest->String());
  EXPECT_EQ(ReadFile(*rootfs + "/etc/config"), "two");
  EXPECT_EQ(ReadFile(*rootfs + "/new"), "n");
  EXPECT_FALSE(fs::exists(*rootfs + "/old"));
  struct stat st {};
  ASSERT_EQ(stat((*rootfs + "/etc").c_str(), &st), 0);
  // Adding entries to a directory changes its time, so this holds only if unpacking sets the time
  // after the contents, and from the second layer (1200000000, not 1000000000).
  EXPECT_EQ(st.st_mtime, 1200000000);
  auto config = utils::ReadImageConfig(*rootfs + ".json");
  ASSERT_TRUE(config) << config.error().Text();
  // X=1 shows that this is the configuration of a; b would give X=2.
  EXPECT_EQ(config->config.env, (std::vector<std::string>{"PATH=/bin", "X=1"}));
  auto status = storage.Status(**image);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->manifest->language, "ruby");

  // The same image by its ID.
  std::string id =
      testing::Run({"docker", "inspect", "-f", "{{.Id}}", "quorle-test/ruby-driver:a"});
  // The command ends its output with a newline, which must not become part of the image name.
  id = id.substr(0, id.find('\n'));
  auto by_id = NewDriverImage("docker-daemon:" + id);
  ASSERT_TRUE(by_id) << by_id.error().Text();
  EXPECT_EQ((*by_id)->Name(), id);
  auto id_digest = (*by_id)->Digest();
  ASSERT_TRUE(id_digest) << id_digest.error().Text();
  EXPECT_EQ(*id_digest, *digest);

  // Every exported copy was deleted when its image was closed.
  EXPECT_EQ(SpoolDirs(tmp_.path()), 0u);
  {
    // A driver image closes its source before each call returns, so the copy can be seen only by
    // holding a source open directly. Leaving the block destroys it.
    auto ref = ParseImageName("docker-daemon:quorle-test/ruby-driver:a");
    ASSERT_TRUE(ref);
    auto source = (*ref)->NewImageSource();
    ASSERT_TRUE(source) << source.error().Text();
    EXPECT_EQ(SpoolDirs(tmp_.path()), 1u);
  }
  EXPECT_EQ(SpoolDirs(tmp_.path()), 0u);
}

TEST_F(DockerDaemonTest, MissingImagesAndAbsentEnginesFailClearly) {
  // Making the image only parses the name, so this succeeds; the Engine's 404 appears when Install
  // opens it.
  auto missing = NewDriverImage("docker-daemon:quorle-test/none:latest");
  ASSERT_TRUE(missing);
  Storage storage(scratch_.path());
  auto err = storage.Install(**missing, false);
  ASSERT_TRUE(err);
  EXPECT_TRUE(ErrEngineStatus.Is(err)) << err.Text();
  EXPECT_NE(err.Text().find("status 404"), std::string::npos) << err.Text();
  EXPECT_TRUE(ErrDriverNotInstalled.Is(storage.RootFS(**missing).error()));

  // Nothing listens at this path, so the failure comes from the HTTP layer and not as an Engine
  // status.
  DefaultTransportSettings().engine_socket = scratch_.path() + "/no-engine.sock";
  auto image = NewDriverImage("docker-daemon:quorle-test/ruby-driver:a");
  ASSERT_TRUE(image);
  auto digest = (*image)->Digest();
  ASSERT_FALSE(digest);
  EXPECT_TRUE(ErrHttpRequest.Is(digest.error())) << digest.error().Text();
  EXPECT_EQ(SpoolDirs(tmp_.path()), 0u);
}

}  // namespace
}  // namespace quorle::runtime
