/*
 * Packs directory trees into an image layout and checks the result by reading it back from disk.
 * The fixture builds a base tree and a top tree that overrides one file before each test; the
 * tests then call WriteImage directly or run the command-line tool through a shell. LayoutImage
 * presents a finished layout to UnpackImage, so that the unpacked root can be compared with the
 * source trees. Other tests cover repeatable digests, tags sharing a layout, failures, and how
 * flags and a config file combine. One test needs skopeo on the PATH.
 */
#include "tools/mkimage/oci_layout.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/build_paths.h"
#include "sdk/testing/temp_dir.h"
#include "utils/tar_fixture.h"
#include "utils/unpack.h"

namespace quorle::mkimage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testutil::TempDir;
using utils::testing::ReadFile;

// Each byte becomes two lowercase digits with the leading zero kept, so byte 10 gives "0a" and the
// 32 bytes give 64 characters. The "sha256:" prefix is left to the caller.
std::string Sha256Hex(const std::string& data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  std::string hex;
  for (unsigned char c : sum) {
    char two[3];
    snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

// Runs a shell command; returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
  // Only standard output is captured; callers that need the error text append 2>&1 to the command.
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The pipe has been read to its end by now, so the child cannot be blocked on a full pipe while
  // pclose waits for it. A child ended by a signal has no exit status and gives -1, like a failed
  // popen.
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// An image read back from a layout, as the unpacker sees it.
class LayoutImage : public utils::LayeredImage {
 public:
  // Keeps the manifest's layer order, base first. The manifest is const, so "layers", "digest" and
  // "size" must be present: nlohmann's const operator[] has no defined result for a missing key.
  LayoutImage(fs::path layout, const json& manifest) : layout_(std::move(layout)) {
    for (const auto& l : manifest["layers"]) {
      layers_.push_back({l["digest"].get<std::string>(), l["size"].get<int64_t>()});
    }
  }
  std::string TransportName() const override { return "docker"; }
  std::vector<utils::LayerInfo> Layers() const override { return layers_; }
  errors::Result<std::unique_ptr<utils::ImageSource>> NewImageSource() const override {
    return std::make_unique<Source>(layout_);
  }

 private:
  struct Source : utils::ImageSource {
    // Holds its own copy of the path, so the source does not depend on the LayoutImage that made
    // it.
    explicit Source(fs::path layout) : layout(std::move(layout)) {}
    errors::Result<std::unique_ptr<utils::ByteReader>> GetBlob(const utils::LayerInfo& l) override {
      // Drops the seven characters of "sha256:", since blob files are named by the hex digits
      // alone.
      auto r = utils::FdReader::Open((layout / "blobs/sha256" / l.digest.substr(7)).string());
      if (!r) return errors::Fail(r.error());
      return std::unique_ptr<utils::ByteReader>(std::move(*r));
    }
    fs::path layout;
  };
  fs::path layout_;
  std::vector<utils::LayerInfo> layers_;
};

class MkimageTest : public ::testing::Test {
 protected:
  // The umask is fixed so that new directories get mode 0755 and plain files 0644 whatever the
  // caller's setting. The base tree mixes entry kinds: nested and empty directories, an
  // executable, a symlink, a hard link and a large file.
  void SetUp() override {
    ::umask(022);
    const fs::path base = tmp_ / "base";
    fs::create_directories(base / "opt/driver/bin");
    fs::create_directories(base / "empty");
    std::ofstream(base / "opt/driver/bin/driver") << "#!/bin/sh\necho driver\n";
    fs::permissions(base / "opt/driver/bin/driver", fs::perms(0755));
    std::ofstream(base / "manifest.toml") << "language = \"test\"\n";
    fs::create_symlink("opt/driver/bin/driver", base / "driver");
    fs::create_hard_link(base / "manifest.toml", base / "manifest-copy.toml");
    std::string big(3 << 20, '\0');
    // Fills the 3 MiB with a repeatable pattern, keeping bits 13 to 20 of the product: i = 0 gives
    // 0, and i = 1 gives 2654435761 >> 13 = 324027, whose low byte is 187.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(base / "big.bin", std::ios::binary) << big;
    const fs::path top = tmp_ / "top";
    fs::create_directories(top / "opt/driver/bin");
    std::ofstream(top / "opt/driver/bin/driver") << "#!/bin/sh\necho v2\n";
    // Differs from the base's 0755, so the unpacked mode shows which layer's entry was applied
    // last.
    fs::permissions(top / "opt/driver/bin/driver", fs::perms(0700));
  }

  // Returns a fresh value on each call, which a test may change freely. The fixed mtime is the
  // same instant as "created": 1577836800 for the start of 2020, plus 86400 for one day and 11045
  // for 03:04:05.
  ImageOptions options() {
    ImageOptions o;
    o.layers = {tmp_ / "base", tmp_ / "top"};
    o.config.config.env = {"PATH=/usr/bin:/bin", "DRIVER=test"};
    o.config.config.cmd = {"/opt/driver/bin/driver"};
    o.config.created = "2020-01-02T03:04:05Z";
    o.tag = "v1";
    o.mtime = 1577934245;
    return o;
  }

  json ReadJson(const fs::path& p) { return json::parse(ReadFile(p)); }

  TempDir tmp_;
};

TEST_F(MkimageTest, WritesAValidLayoutThatUnpacksToTheTrees) {
  const fs::path layout = tmp_ / "layout";
  auto image = WriteImage(layout.string(), options());
  ASSERT_TRUE(image) << image.error().Text();

  EXPECT_EQ(ReadJson(layout / "oci-layout"), json::parse(R"({"imageLayoutVersion":"1.0.0"})"));
  json index = ReadJson(layout / "index.json");
  // Must stop the test on failure, because the next lines read element 0.
  ASSERT_EQ(index["manifests"].size(), 1u);
  EXPECT_EQ(index["manifests"][0]["digest"], image->manifest.digest);
  EXPECT_EQ(index["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"], "v1");

  // Every blob is stored under its own digest, with the size its descriptor says.
  std::vector<Descriptor> all = image->layers;
  all.push_back(image->config);
  all.push_back(image->manifest);
  for (const auto& d : all) {
    const std::string blob = ReadFile(layout / "blobs/sha256" / d.digest.substr(7));
    EXPECT_EQ("sha256:" + Sha256Hex(blob), d.digest);
    EXPECT_EQ(static_cast<int64_t>(blob.size()), d.size);
  }
  json manifest = ReadJson(layout / "blobs/sha256" / image->manifest.digest.substr(7));
  EXPECT_EQ(manifest["schemaVersion"], 2);
  EXPECT_EQ(manifest["layers"].size(), 2u);
  EXPECT_EQ(manifest["layers"][0]["mediaType"], "application/vnd.oci.image.layer.v1.tar+gzip");

  auto config =
      utils::ParseImageConfig(ReadFile(layout / "blobs/sha256" / image->config.digest.substr(7)));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->config.env, options().config.config.env);
  EXPECT_EQ(config->architecture, "amd64");
  EXPECT_EQ(config->os, "linux");
  // These are digests of the uncompressed tar streams, so they are compared with diff_ids and not
  // with the layer descriptors, which describe the gzip blobs.
  EXPECT_EQ(config->rootfs.diff_ids, image->diff_ids);
  EXPECT_EQ(config->history.size(), 2u);

  // The layers, unpacked, give back the trees (the top layer over the base).
  const fs::path root = tmp_ / "rootfs";
  // UnpackImage's result tests true on an error, hence ASSERT_FALSE.
  ASSERT_FALSE(utils::UnpackImage(LayoutImage(layout, manifest), root.string()));
  EXPECT_EQ(ReadFile(root / "opt/driver/bin/driver"), "#!/bin/sh\necho v2\n");
  EXPECT_EQ(fs::status(root / "opt/driver/bin/driver").permissions(), fs::perms(0700));
  EXPECT_EQ(ReadFile(root / "big.bin"), ReadFile(tmp_ / "base/big.bin"));
  EXPECT_EQ(fs::read_symlink(root / "driver"), "opt/driver/bin/driver");
  // Compares file identity, not content: two separate files with equal bytes would fail, so the
  // hard link itself must survive.
  EXPECT_TRUE(fs::equivalent(root / "manifest.toml", root / "manifest-copy.toml"));
  EXPECT_TRUE(fs::is_directory(root / "empty"));
  struct stat st;
  // Creating entries inside a directory updates its time, so this holds only if the directory's
  // time is set after its contents are unpacked.
  ASSERT_EQ(::stat((root / "opt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1577934245);
}

TEST_F(MkimageTest, FixedTimesGiveTheSameDigests) {
  auto a = WriteImage(tmp_ / "a", options());
  auto b = WriteImage(tmp_ / "b", options());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->manifest.digest, b->manifest.digest);
  auto later = options();
  *later.mtime += 1;
  auto c = WriteImage(tmp_ / "c", later);
  ASSERT_TRUE(c);
  // Compares a layer, not the manifest, to show that one second's difference reaches the tar
  // entries themselves.
  EXPECT_NE(c->layers[0].digest, a->layers[0].digest);
}

TEST_F(MkimageTest, TagsShareALayout) {
  const fs::path layout = tmp_ / "layout";
  auto o = options();
  ASSERT_TRUE(WriteImage(layout.string(), o));
  o.tag = "v2";
  // The trees stay the same; the added variable alone changes the configuration blob, and through
  // its digest the manifest.
  o.config.config.env.push_back("X=2");
  auto v2 = WriteImage(layout.string(), o);
  ASSERT_TRUE(v2);
  o.config.config.env.push_back("Y=3");
  auto v2b = WriteImage(layout.string(), o);  // replaces v2
  ASSERT_TRUE(v2b);
  json index = ReadJson(layout / "index.json");
  std::map<std::string, std::string> tags;
  for (const auto& m : index["manifests"]) {
    tags[m["annotations"]["org.opencontainers.image.ref.name"]] = m["digest"];
  }
  EXPECT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags["v2"], v2b->manifest.digest);
  // Shows that the two v2 images really differ; otherwise the check above would pass even with the
  // old entry left in place.
  EXPECT_NE(v2->manifest.digest, v2b->manifest.digest);
}

TEST_F(MkimageTest, Errors) {
  auto o = options();
  o.layers = {tmp_ / "missing"};
  auto r = WriteImage(tmp_ / "layout", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "stat " + o.layers[0] + ": no such file or directory");
  // The blob directory is expected to exist even after this failure, as is_empty throws on a
  // missing path.
  EXPECT_FALSE(fs::exists(tmp_ / "layout/index.json"));
  // No temporary file stays behind.
  EXPECT_TRUE(fs::is_empty(tmp_ / "layout/blobs/sha256"));
}

TEST_F(MkimageTest, SkopeoAcceptsTheToolsOutput) {
  const fs::path layout = tmp_ / "layout";
  const std::string tool = build::kMkimage;
  auto [status, out] = run(tool + " --output " + layout.string() +
                           " --tag v1 --env A=1 --env B=2 --cmd /opt/driver/bin/driver"
                           " --label lang=test --mtime 0 " +
                           (tmp_ / "base") + " " + (tmp_ / "top"));
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(out.starts_with("sha256:")) << out;

  auto [sk, inspect] = run("skopeo inspect oci:" + layout.string() + ":v1");
  ASSERT_EQ(sk, 0) << inspect;
  json j = json::parse(inspect);
  EXPECT_EQ(j["Layers"].size(), 2u);
  EXPECT_EQ(j["Env"], json::parse(R"(["A=1","B=2"])"));
  EXPECT_EQ(j["Labels"]["lang"], "test");
  EXPECT_EQ(j["Architecture"], "amd64");

  // Bad command lines fail with status 2 and say why.
  for (const std::string& args :
       {std::string(""), std::string("--output ") + layout.string(), std::string("--bogus x"),
        std::string("--mtime abc --output x y"), std::string("--label novalue --output x y")}) {
    // The cases are no arguments, no tree, an unknown flag, a time that is not a number and a
    // label without "=". The message goes to standard error, so it is merged into the captured
    // text.
    auto [st, text] = run(tool + " " + args + " 2>&1");
    EXPECT_EQ(st, 2) << args;
    EXPECT_TRUE(text.starts_with("quorle-mkimage: ")) << text;
  }
}

// Pins the merge rule: flag variables are appended after those of the file, a single value such as
// the user is replaced by the flag, and a file value with no flag is kept.
TEST_F(MkimageTest, ConfigFileAndFlagsCombine) {
  const fs::path layout = tmp_ / "layout";
  const fs::path config = tmp_ / "config.json";
  std::ofstream(config) << R"({"Env":["FROM_FILE=1"],"WorkingDir":"/opt/driver","User":"nobody"})";
  auto [status, out] =
      run(std::string(build::kMkimage) + " --output " + layout.string() + " --config " +
          config.string() + " --env FROM_FLAG=2 --user root " + (tmp_ / "base"));
  ASSERT_EQ(status, 0) << out;
  json index = ReadJson(layout / "index.json");
  ASSERT_EQ(index["manifests"].size(), 1u);
  EXPECT_FALSE(index["manifests"][0].contains("annotations"));  // no --tag
  json manifest = ReadJson(layout / "blobs/sha256" /
                           index["manifests"][0]["digest"].get<std::string>().substr(7));
  auto cfg = utils::ParseImageConfig(ReadFile(
      layout / "blobs/sha256" / manifest["config"]["digest"].get<std::string>().substr(7)));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->config.env, (std::vector<std::string>{"FROM_FILE=1", "FROM_FLAG=2"}));
  EXPECT_EQ(cfg->config.working_dir, "/opt/driver");
  EXPECT_EQ(cfg->config.user, "root");

  // Opening the stream truncates the file, so the earlier valid configuration is gone. The error
  // must name the offending field.
  std::ofstream(config) << R"({"Env":"not a list"})";
  auto [bad, text] = run(std::string(build::kMkimage) + " --output " + layout.string() +
                         " --config " + config.string() + " " + (tmp_ / "base") + " 2>&1");
  EXPECT_EQ(bad, 2);
  EXPECT_NE(text.find("Env: not a list"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorle::mkimage
