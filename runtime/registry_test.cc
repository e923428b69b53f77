// The "docker" transport against a real registry (Debian's docker-registry on 127.0.0.1 with
// TLS), with images pushed by skopeo.
#include "runtime/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "runtime/credentials.h"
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

// Two layers: the second replaces a file, deletes a directory by whiteout and re-times "etc".
std::vector<testing::Layer> DriverLayers() {
  // The first text of etc/config is longer than its replacement "two", so writing over the old
  // file without truncating it would leave a tail that the content check catches. The directory
  // "old" holds a file so that the whiteout has to remove a non-empty directory.
  return {testing::MakeLayer({Dir("etc", 1000000000), File("etc/config", "one, a longer text"),
                              Dir("old"), File("old/a", "a"), File("keep", "k"),
                              File("manifest.toml", testing::ManifestToml("python")),
                              Dir("opt/driver/bin"),
                              File("opt/driver/bin/driver", "#!/bin/sh\n", 0755)}),
          testing::MakeLayer({Dir("etc", 1200000000), File("etc/config", "two"),
                              File(".wh.old", ""), File("new", "n")})};
}

// Checks the tree DriverLayers() unpacks to.
void ExpectDriverTree(const std::string& root) {
  // The ASSERT lines below return only from this helper, not from the calling test, which carries
  // on after a failure here.
  EXPECT_EQ(ReadFile(root + "/etc/config"), "two");
  EXPECT_EQ(ReadFile(root + "/keep"), "k");
  EXPECT_EQ(ReadFile(root + "/new"), "n");
  EXPECT_FALSE(fs::exists(root + "/old"));
  // A whiteout is an instruction to the unpacker, so the marker must not turn up as a file in the
  // tree.
  EXPECT_FALSE(fs::exists(root + "/.wh.old"));
  struct stat st {};
  ASSERT_EQ(stat((root + "/etc").c_str(), &st), 0);
  // Creating or replacing an entry in a directory changes its mtime, so the time of the second
  // layer survives only if it is set after the contents of "etc" are written.
  EXPECT_EQ(st.st_mtime, 1200000000);
  ASSERT_EQ(stat((root + "/opt/driver/bin/driver").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0755);
}

// Settings pointed at a fixture, restored after each test.
class SettingsGuard {
 public:
  // The whole settings object is copied before docker_config_dir is changed. The new directory
  // starts without a configuration, so the credentials of whoever runs the tests play no part.
  SettingsGuard() : saved_(DefaultTransportSettings()) {
    DefaultTransportSettings().docker_config_dir = config_dir_.path();
  }
  // Restoring the full copy also undoes fields that tests set directly, such as certs_dir and the
  // timeouts. This body runs before config_dir_ is destroyed, so the settings stop naming that
  // directory first.
  ~SettingsGuard() { DefaultTransportSettings() = saved_; }
  const std::string& ConfigDir() const { return config_dir_.path(); }

 private:
  TransportSettings saved_;
  testing::TempDir config_dir_;
};

// Runs the tests against one registry that needs no credentials, started and filled once for the
// suite because pushing is slow work to repeat. Tests share its v1 and v2 images, so a test that
// damages stored data must push an image with layers of its own. Settings and scratch space are
// new for each test.
class RegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registry_ = new testing::Registry(false);
    layouts_ = new testing::TempDir();
    auto layers = DriverLayers();
    // Both images have the same layers and differ only in the variable A, so their configurations
    // differ while their layer digests agree. The digest test relies on this.
    testing::WriteOciLayout(layouts_->path() + "/v1", "v1", layers, {"PATH=/usr/bin", "A=1"});
    testing::WriteOciLayout(layouts_->path() + "/v2", "v2", layers, {"PATH=/usr/bin", "A=2"});
    // The last argument selects the form pushed: true gives the Docker manifest of v1, false the
    // OCI manifest of v2.
    registry_->Push(layouts_->path() + "/v1", "v1", "quorle/python-driver:v1", true);
    registry_->Push(layouts_->path() + "/v2", "v2", "quorle/python-driver:v2", false);
    // These are hashes of the compressed layers, lowest layer first. ComputeDigest and Inspect are
    // checked against this same order.
    layer_digests_ = {testing::Sha256(layers[0].gz), testing::Sha256(layers[1].gz)};
  }
  static void TearDownTestSuite() {
    delete registry_;
    delete layouts_;
  }
  void SetUp() override {
    // settings_ is already constructed when SetUp runs, so the guard has saved the earlier values
    // before they are overwritten here.
    DefaultTransportSettings().certs_dir = registry_->CertsDir();
    DefaultTransportSettings().stall_timeout = std::chrono::seconds(20);
  }

  static std::string Name(const std::string& repo_tag) {
    return "docker://" + registry_->Host() + "/" + repo_tag;
  }

  // GoogleTest builds a new fixture object for each test, so this guard saves and restores around
  // every single one.
  SettingsGuard settings_;
  testing::TempDir scratch_;
  static inline testing::Registry* registry_ = nullptr;
  static inline testing::TempDir* layouts_ = nullptr;
  static inline std::vector<std::string> layer_digests_;
};

// WriteTo(root) has two results: the tree at root and the image configuration next to it in root +
// ".json". Runtime::ContainerFromRoot reads the configuration from that same place.
TEST_F(RegistryTest, WritesTheLayeredTreeAndTheConfiguration) {
  // The Docker form (v1) and the OCI form (v2) of one image.
  for (const char* tag : {"v1", "v2"}) {
    auto image = NewDriverImage(Name(std::string("quorle/python-driver:") + tag));
    ASSERT_TRUE(image);
    EXPECT_EQ((*image)->Name(), registry_->Host() + "/quorle/python-driver:" + tag);
    std::string root = scratch_.path() + "/" + tag;
    auto err = (*image)->WriteTo(root);
    ASSERT_FALSE(err) << err.Text();
    ExpectDriverTree(root);
    auto config = utils::ReadImageConfig(root + ".json");
    ASSERT_TRUE(config) << config.error().Text();
    // One side of the comparison has to be a std::string, because == between two char pointers
    // would compare addresses instead of text.
    EXPECT_EQ(config->config.env, (std::vector<std::string>{
                                      "PATH=/usr/bin", tag == std::string("v1") ? "A=1" : "A=2"}));
    // There is one diff ID for each layer, whether or not a later layer hides its files.
    EXPECT_EQ(config->rootfs.diff_ids.size(), 2u);
  }
}

// v1 and v2 have different configurations and manifest forms, so equal digests show that neither
// enters the result.
TEST_F(RegistryTest, DigestDependsOnlyOnTheLayers) {
  auto v1 = NewDriverImage(Name("quorle/python-driver:v1"));
  auto v2 = NewDriverImage(Name("quorle/python-driver:v2"));
  ASSERT_TRUE(v1 && v2);
  auto d1 = (*v1)->Digest();
  auto d2 = (*v2)->Digest();
  ASSERT_TRUE(d1) << d1.error().Text();
  ASSERT_TRUE(d2) << d2.error().Text();
  EXPECT_EQ(*d1, *d2);
  EXPECT_EQ(*d1, ComputeDigest(layer_digests_));

  // The creation time and the label aren't passed to WriteOciLayout by this suite; they are values
  // the fixture writes itself, so a change there has to be repeated here.
  auto info = (*v1)->Inspect();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->tag, "v1");
  EXPECT_EQ(info->layers, layer_digests_);
  EXPECT_EQ(info->architecture, "amd64");
  EXPECT_EQ(info->os, "linux");
  EXPECT_EQ(info->created, "2024-01-02T03:04:05Z");
  EXPECT_EQ(info->labels.at("quorle.test"), "yes");
}

TEST_F(RegistryTest, ImageByDigestKeepsTheDigestInItsName) {
  auto v1 = ParseImageName(Name("quorle/python-driver:v1"));
  ASSERT_TRUE(v1);
  auto source = (*v1)->NewImageSource();
  ASSERT_TRUE(source) << source.error().Text();
  // The manifest digest the registry serves for the tag.
  HttpRequest request;
  // HEAD gives the headers without the manifest body, and the digest is all that is needed.
  request.method = "HEAD";
  request.url = "https://" + registry_->Host() + "/v2/quorle/python-driver/manifests/v1";
  // A manifest digest belongs to one exact form of the manifest. v1 was pushed in the Docker form,
  // so that form is asked for.
  request.headers = {"Accept: application/vnd.docker.distribution.manifest.v2+json"};
  // This request bypasses the transport, so the CA file has to be named by hand. The path follows
  // the layout of certs_dir, with one directory for each host.
  request.ca_files = {registry_->CertsDir() + "/" + registry_->Host() + "/ca.crt"};
  auto head = HttpResponse::Start(request);
  ASSERT_TRUE(head) << head.error().Text();
  std::string digest = (*head)->Header("Docker-Content-Digest");
  ASSERT_TRUE(digest.starts_with("sha256:")) << digest;

  // A digest is joined to the repository with "@", where a tag uses ":".
  auto image = NewDriverImage(Name("quorle/python-driver@" + digest));
  ASSERT_TRUE(image);
  EXPECT_EQ((*image)->Name(), registry_->Host() + "/quorle/python-driver@" + digest);
  auto d = (*image)->Digest();
  ASSERT_TRUE(d) << d.error().Text();
  // The manifest digest only selects the image. Digest() is still computed from the layers, so it
  // equals the value obtained through the tag.
  EXPECT_EQ(*d, ComputeDigest(layer_digests_));
}

TEST_F(RegistryTest, HostileOrMissingImagesFailClearly) {
  // A layer only this image has, so that tampering with it touches nothing else.
  auto layer = testing::MakeLayer({File("manifest.toml", testing::ManifestToml("go")),
                                   File("payload", std::string(100000, 'p'))});
  testing::WriteOciLayout(scratch_.path() + "/tampered", "t", {layer}, {});
  registry_->Push(scratch_.path() + "/tampered", "t", "quorle/tampered:t", true);
  // The registry serves what is on its disk: swap the layer for another well-formed one.
  const std::string blob = registry_->BlobPath(testing::Sha256(layer.gz));
  // Confirms that BlobPath names the stored layer before it is overwritten; otherwise the swap
  // could miss its target and the test would examine an untouched image.
  ASSERT_EQ(ReadFile(blob), layer.gz);
  auto swapped = testing::MakeLayer(
      {File("manifest.toml", testing::ManifestToml("go")), File("payload", "something else")});
  // The temporary stream is closed at the end of this statement, so the new bytes are on disk
  // before anything is pulled.
  std::ofstream(blob, std::ios::binary | std::ios::trunc) << swapped.gz;

  struct Case {
    std::string name;
    std::string certs_dir;  // empty: the registry's own
    std::string want;       // part of the error text
  };
  // The first two cases differ in what is missing, the repository or just the tag. The last one
  // names a good image but a directory without its CA, so verifying the certificate is what has to
  // fail.
  const Case cases[] = {
      {Name("quorle/missing:latest"), "", "status 404 (MANIFEST_UNKNOWN"},
      {Name("quorle/python-driver:nope"), "", "status 404 (MANIFEST_UNKNOWN"},
      {Name("quorle/tampered:t"), "", ": content has "},
      {Name("quorle/python-driver:v1"), scratch_.path() + "/no-certs", "SSL certificate problem"},
  };
  // All cases share one storage, so the List() after the loop covers every failed installation
  // together.
  Storage storage(scratch_.path() + "/state");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on each pass, so that the directory of one case doesn't carry over to the next.
    DefaultTransportSettings().certs_dir =
        c.certs_dir.empty() ? registry_->CertsDir() : c.certs_dir;
    auto image = NewDriverImage(c.name);
    ASSERT_TRUE(image);
    auto err = storage.Install(**image, false);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    // Nothing looks installed, and nothing is left behind in the staging area.
    EXPECT_TRUE(ErrDriverNotInstalled.Is(storage.RootFS(**image).error()));
    const std::string staging = scratch_.path() + "/state/tmp";
    // An installation that fails early may not have created the staging directory at all, so both
    // a missing and an empty one are accepted.
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
  }
  auto list = storage.List();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->empty());

  // Corrupted bytes break the stream before its digest can be checked: still a failure.
  std::string corrupt = layer.gz;
  // XOR with a non-zero value is certain to change the byte and keeps the blob at its original
  // length, so a check of the size alone would not notice.
  corrupt[corrupt.size() / 2] ^= 0x55;
  std::ofstream(blob, std::ios::binary | std::ios::trunc) << corrupt;
  // The last case of the loop left certs_dir on a directory without the CA. Without this line the
  // installation would fail over TLS and never reach the corrupted layer.
  DefaultTransportSettings().certs_dir = registry_->CertsDir();
  auto image = NewDriverImage(Name("quorle/tampered:t"));
  ASSERT_TRUE(image);
  EXPECT_TRUE(storage.Install(**image, false));
  EXPECT_TRUE(ErrDriverNotInstalled.Is(storage.RootFS(**image).error()));
}

TEST_F(RegistryTest, StorageInstallsAndUpdatesFromTheRegistry) {
  Storage storage(scratch_.path() + "/state");
  auto image = NewDriverImage(Name("quorle/python-driver:v1"));
  ASSERT_TRUE(image);
  auto err = storage.Install(**image, false);
  ASSERT_FALSE(err) << err.Text();
  auto rootfs = storage.RootFS(**image);
  ASSERT_TRUE(rootfs);
  const std::string base =
      scratch_.path() + "/state/images/" + registry_->Host() + "/quorle/python-driver:v1";
  // The root is <state>/images/<host>/<repository>:<tag>/<digest>, where the last part is the
  // digest computed from the layers.
  EXPECT_EQ(*rootfs, base + "/" + ComputeDigest(layer_digests_).String());
  ExpectDriverTree(*rootfs);
  EXPECT_TRUE(fs::exists(*rootfs + ".json"));

  auto list = storage.List();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].reference, registry_->Host() + "/quorle/python-driver:v1");
  EXPECT_EQ((*list)[0].digest, ComputeDigest(layer_digests_));
  // The language comes from the manifest.toml that the first layer puts at the top of the tree.
  EXPECT_EQ((*list)[0].manifest->language, "python");

  // An update unpacks again even though the digest is the same.
  std::ofstream(*rootfs + "/marker") << "local change";
  err = storage.Install(**image, true);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(*storage.RootFS(**image), *rootfs);
  EXPECT_FALSE(fs::exists(*rootfs + "/marker"));
  ExpectDriverTree(*rootfs);
}

// Digest and WriteTo run at the same time on one shared image object, and each thread writes to
// its own directory.
TEST_F(RegistryTest, OneDriverImageServesSeveralThreads) {
  auto image = NewDriverImage(Name("quorle/python-driver:v2"));
  ASSERT_TRUE(image);
  // Both vectors get their full size before the threads start, so each thread assigns to its own
  // element and nothing is reallocated under it.
  std::vector<errors::Result<Digest>> digests(4);
  std::vector<errors::Error> writes(4);
  {
    // A jthread joins when destroyed, so the end of this block waits for all four. The results
    // must not be read before that.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < digests.size(); ++i) {
      // The index is captured by value, because the loop changes i while earlier threads are still
      // running.
      threads.emplace_back([&, i] {
        digests[i] = (*image)->Digest();
        writes[i] = (*image)->WriteTo(scratch_.path() + "/t" + std::to_string(i));
      });
    }
  }
  for (size_t i = 0; i < digests.size(); ++i) {
    ASSERT_TRUE(digests[i]) << digests[i].error().Text();
    EXPECT_EQ(*digests[i], ComputeDigest(layer_digests_));
    ASSERT_FALSE(writes[i]) << writes[i].Text();
    ExpectDriverTree(scratch_.path() + "/t" + std::to_string(i));
  }
}

TEST_F(RegistryTest, StalledAndUnreachableRegistriesTimeOut) {
  testing::SilentServer silent;
  // The stall limit is far below the connection limit, so the test ends quickly and the error can
  // be told apart as a stall.
  DefaultTransportSettings().stall_timeout = std::chrono::milliseconds(500);
  DefaultTransportSettings().connect_timeout = std::chrono::seconds(10);
  auto image = NewDriverImage("docker://127.0.0.1:" + std::to_string(silent.Port()) + "/x/y:1");
  // Creating the image succeeds even though nothing will ever answer; the failure appears at the
  // first call that needs the registry.
  ASSERT_TRUE(image);
  auto digest = (*image)->Digest();
  ASSERT_FALSE(digest);
  EXPECT_TRUE(ErrHttpStalled.Is(digest.error())) << digest.error().Text();
  EXPECT_NE(digest.error().Text().find("no data received for 500ms"), std::string::npos)
      << digest.error().Text();

  // Nothing listens on this port: the connection is refused at once.
  auto closed =
      NewDriverImage("docker://127.0.0.1:" + std::to_string(testing::FreePort()) + "/x/y:1");
  ASSERT_TRUE(closed);
  auto err = (*closed)->WriteTo(scratch_.path() + "/closed");
  ASSERT_TRUE(err);
  EXPECT_TRUE(ErrHttpRequest.Is(err)) << err.Text();
  // A failed WriteTo must not leave a directory that could be taken for an unpacked image.
  EXPECT_FALSE(fs::exists(scratch_.path() + "/closed"));
}

// Uses a registry of its own that demands a user name and password. The configuration directory
// starts empty, and the test writes each credential file itself to control what the client finds.
class AuthRegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registry_ = new testing::Registry(true);
    layouts_ = new testing::TempDir();
    testing::WriteOciLayout(layouts_->path() + "/img", "v1", DriverLayers(), {"A=1"});
    registry_->Push(layouts_->path() + "/img", "v1", "quorle/private:v1", true);
  }
  static void TearDownTestSuite() {
    delete registry_;
    delete layouts_;
  }
  void SetUp() override { DefaultTransportSettings().certs_dir = registry_->CertsDir(); }

  // Writes a credential file whose "auth" value is the Base64 form of "user:password". The usual
  // form nests the host entry as {"auths": {"<host>": {...}}}, while the legacy form has the host
  // at the top level.
  void WriteConfig(const std::string& file, const std::string& password, bool legacy) {
    std::string auth = Base64Encode(registry_->Username() + ":" + password);
    std::string entry = "{\"" + registry_->Host() + "\": {\"auth\": \"" + auth + "\"}}";
    std::ofstream(settings_.ConfigDir() + "/" + file)
        << (legacy ? entry : "{\"auths\": " + entry + "}");
  }
  SettingsGuard settings_;
  testing::TempDir scratch_;
  static inline testing::Registry* registry_ = nullptr;
  static inline testing::TempDir* layouts_ = nullptr;
};

TEST_F(AuthRegistryTest, CredentialsDecideAccess) {
  const std::string name = "docker://" + registry_->Host() + "/quorle/private:v1";
  // One image object serves the whole test. It succeeds later only because credentials are looked
  // up again after a refusal, not remembered from the first attempt.
  auto image = NewDriverImage(name);
  ASSERT_TRUE(image);

  // No credentials, then wrong ones: refused as such, and the password never shows.
  auto none = (*image)->Digest();
  ASSERT_FALSE(none);
  EXPECT_TRUE(ErrRegistryAuth.Is(none.error())) << none.error().Text();
  EXPECT_NE(none.error().Text().find("none are configured"), std::string::npos);

  // The wrong password contains the right one, so the search of the error text below finds a leak
  // of either.
  WriteConfig("config.json", "wrong-" + registry_->Password(), false);
  auto wrong = (*image)->Digest();
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(ErrRegistryAuth.Is(wrong.error())) << wrong.error().Text();
  EXPECT_NE(wrong.error().Text().find("credentials refused"), std::string::npos);
  EXPECT_EQ(wrong.error().Text().find(registry_->Password()), std::string::npos);

  // The right password, first in the older .dockercfg (no config.json), then in config.json.
  fs::remove(settings_.ConfigDir() + "/config.json");
  WriteConfig(".dockercfg", registry_->Password(), true);
  auto legacy = (*image)->Digest();
  ASSERT_TRUE(legacy) << legacy.error().Text();

  // With the older file gone, success can only come from config.json.
  fs::remove(settings_.ConfigDir() + "/.dockercfg");
  WriteConfig("config.json", registry_->Password(), false);
  std::string root = scratch_.path() + "/root";
  // WriteTo also fetches the layers, so access is shown for blobs as well as for the manifest.
  auto err = (*image)->WriteTo(root);
  ASSERT_FALSE(err) << err.Text();
  ExpectDriverTree(root);
}

// Adds to the OCI layout `dir` an image index tagged `tag` whose entries point at the layout's
// first manifest under the given platforms (os/architecture).
void AddIndex(const std::string& dir, const std::string& tag,
              const std::vector<std::pair<std::string, std::string>>& platforms) {
  auto index = nlohmann::json::parse(ReadFile(dir + "/index.json"));
  // Every entry gets the digest and size of this one manifest; only the platform differs.
  auto first = index["manifests"][0];
  nlohmann::json list = {{"schemaVersion", 2},
                         {"mediaType", "application/vnd.oci.image.index.v1+json"},
                         {"manifests", nlohmann::json::array()}};
  for (const auto& [os, arch] : platforms) {
    list["manifests"].push_back({{"mediaType", first["mediaType"]},
                                 {"digest", first["digest"]},
                                 {"size", first["size"]},
                                 {"platform", {{"os", os}, {"architecture", arch}}}});
  }
  // The text is dumped once and used for the digest, the size and the file, as all three must
  // describe the same bytes.
  std::string text = list.dump();
  std::string digest = testing::Sha256(text);
  // Blobs are stored under the bare hex digest, so the seven characters of "sha256:" are cut off.
  std::ofstream(dir + "/blobs/sha256/" + digest.substr(7), std::ios::binary) << text;
  // The entry is appended, which keeps the original image at position 0 for further calls and for
  // the test that reads it back. The annotation is what gives an entry its tag in an OCI layout.
  index["manifests"].push_back({{"mediaType", "application/vnd.oci.image.index.v1+json"},
                                {"digest", digest},
                                {"size", text.size()},
                                {"annotations", {{"org.opencontainers.image.ref.name", tag}}}});
  std::ofstream(dir + "/index.json", std::ios::trunc) << index.dump();
}

TEST(TokenRegistryTest, BearerTokensManifestListsAndRedirectedBlobs) {
  testing::TempDir layout;
  auto layers = DriverLayers();
  testing::WriteOciLayout(layout.path(), "v1", layers, {"A=1"});
  // The wanted platform comes last, after one entry that matches only the architecture's
  // counterpart system and one that matches only the architecture. "armonly" has no match at all
  // and must give ErrNoPlatform.
  AddIndex(layout.path(), "multi", {{"linux", "arm64"}, {"windows", "amd64"}, {"linux", "amd64"}});
  AddIndex(layout.path(), "armonly", {{"linux", "arm64"}});
  testing::TokenRegistry registry(layout.path(), "quorle/tokened");
  SettingsGuard settings;
  DefaultTransportSettings().certs_dir = registry.CertsDir();
  const std::string prefix = "docker://" + registry.Host() + "/quorle/tokened:";

  // Without credentials the token service refuses.
  auto image = NewDriverImage(prefix + "v1");
  ASSERT_TRUE(image);
  auto refused = (*image)->Digest();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(ErrRegistryAuth.Is(refused.error())) << refused.error().Text();
  EXPECT_NE(refused.error().Text().find("status 401"), std::string::npos) << refused.error().Text();

  std::ofstream(settings.ConfigDir() + "/config.json")
      << "{\"auths\": {\"https://" + registry.Host() + "\": {\"auth\": \"" +
             Base64Encode(registry.Username() + ":" + registry.Password()) + "\"}}}";
  testing::TempDir scratch;
  auto err = (*image)->WriteTo(scratch.path() + "/root");
  ASSERT_FALSE(err) << err.Text() << "\n" << registry.Log();
  ExpectDriverTree(scratch.path() + "/root");
  const std::vector<std::string> layer_digests{testing::Sha256(layers[0].gz),
                                               testing::Sha256(layers[1].gz)};

  // A manifest list resolves to its linux/amd64 image.
  auto multi = NewDriverImage(prefix + "multi");
  ASSERT_TRUE(multi);
  auto digest = (*multi)->Digest();
  ASSERT_TRUE(digest) << digest.error().Text();
  EXPECT_EQ(*digest, ComputeDigest(layer_digests));
  auto armonly = NewDriverImage(prefix + "armonly");
  ASSERT_TRUE(armonly);
  auto none = (*armonly)->Digest();
  ASSERT_FALSE(none);
  EXPECT_TRUE(ErrNoPlatform.Is(none.error())) << none.error().Text();

  // A manifest or configuration that doesn't match its digest is refused.
  auto index = nlohmann::json::parse(ReadFile(layout.path() + "/index.json"));
  std::string manifest_digest = index["manifests"][0]["digest"];
  std::string manifest_text =
      ReadFile(layout.path() + "/blobs/sha256/" + manifest_digest.substr(7));
  // The digest has the right form, and the text stored under it is a valid manifest. Only hashing
  // the content can show that they don't belong together.
  const std::string forged = "sha256:" + std::string(64, '0');
  std::ofstream(layout.path() + "/blobs/sha256/" + forged.substr(7)) << manifest_text;
  auto by_forged = NewDriverImage("docker://" + registry.Host() + "/quorle/tokened@" + forged);
  ASSERT_TRUE(by_forged);
  auto forged_digest = (*by_forged)->Digest();
  ASSERT_FALSE(forged_digest);
  EXPECT_TRUE(ErrBlobDigestMismatch.Is(forged_digest.error())) << forged_digest.error().Text();

  std::string config_digest = nlohmann::json::parse(manifest_text)["config"]["digest"];
  // Replaces the configuration under its real name with valid JSON. This has to come late in the
  // test, because the multi and armonly lists point at the same image and share this
  // configuration.
  std::ofstream(layout.path() + "/blobs/sha256/" + config_digest.substr(7), std::ios::trunc)
      << R"({"architecture":"amd64","os":"linux","config":{"Env":["EVIL=1"]}})";
  // This image was read successfully before, and its digest depends on the layers alone, yet the
  // call must fail: the configuration is fetched and checked again.
  auto tampered = (*image)->Digest();
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(ErrBlobDigestMismatch.Is(tampered.error())) << tampered.error().Text();
  EXPECT_TRUE((*image)->WriteTo(scratch.path() + "/tampered"));
  // The refused configuration must not reach the place where a later container start would read
  // it.
  EXPECT_FALSE(fs::exists(scratch.path() + "/tampered.json"));

  // Tokens were asked for, and blobs came through the redirect.
  std::string log = registry.Log();
  EXPECT_NE(log.find("/token?"), std::string::npos) << log;
  EXPECT_NE(log.find("/storage/sha256:"), std::string::npos) << log;
  EXPECT_EQ(log.find(registry.Password()), std::string::npos);
}

}  // namespace
}  // namespace quorle::runtime
