/*
 * Tests the image configuration's JSON form from both sides: records written to a temporary file
 * and read back, the exact bytes produced, and hand-written JSON with oddities or errors in it.
 * The round trip alone can't show a wrong key used in both directions or leftover bytes after the
 * value, so a separate test compares the text itself.
 */
#include "utils/image_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "sdk/testing/temp_dir.h"
#include "utils/tar_fixture.h"

namespace quorle::utils {
namespace {

namespace fs = std::filesystem;

// Sets every member to something other than its default, so one dropped by the writer or the
// reader breaks the comparison. The quotes in QUOTE exercise JSON escaping, and the nine-digit
// fraction in `created` shows that times are kept as text.
ImageConfig FullConfig() {
  ImageConfig c;
  c.created = "2019-03-01T10:20:30.123456789Z";
  c.author = "quorle";
  c.architecture = "amd64";
  c.os = "linux";
  c.config.user = "driver";
  c.config.exposed_ports = {"9432/tcp"};
  c.config.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "QUOTE=\"x\""};
  c.config.entrypoint = {"/opt/driver/bin/driver"};
  c.config.cmd = {"--log-level", "info"};
  c.config.volumes = {"/data"};
  c.config.working_dir = "/opt/driver";
  c.config.labels = {{"maintainer", "quorle"}, {"language", "python"}};
  c.config.stop_signal = "SIGTERM";
  c.rootfs.type = "layers";
  c.rootfs.diff_ids = {"sha256:" + std::string(64, 'a'), "sha256:" + std::string(64, 'b')};
  // The first entry leaves author, comment and the flag at their defaults, and the second sets
  // them all, so both written forms are covered.
  c.history = {{"2019-03-01T10:20:30Z", "/bin/sh -c #(nop) ADD file", "", "", false},
               {"2019-03-01T10:20:31Z", "/bin/sh -c #(nop) ENV X=1", "me", "c", true}};
  return c;
}

TEST(ImageConfigTest, RoundTripThroughFile) {
  testutil::TempDir tmp;
  const std::string path = tmp / "rootfs.json";
  // The default record covers the other extreme, where the optional members are left out and must
  // come back empty.
  for (const ImageConfig& c : {FullConfig(), ImageConfig{}}) {
    ASSERT_FALSE(WriteImageConfig(c, path));
    auto back = ReadImageConfig(path);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c);
  }
}

TEST(ImageConfigTest, WritesCompactJsonAndOneNewline) {
  testutil::TempDir tmp;
  const std::string path = tmp / "c.json";
  // An existing, longer file is truncated.
  std::ofstream(path) << std::string(4096, 'x');
  ImageConfig c;
  c.architecture = "amd64";
  c.os = "linux";
  c.config.env = {"A=1"};
  c.config.exposed_ports = {"80/tcp"};
  c.rootfs.type = "layers";
  ASSERT_FALSE(WriteImageConfig(c, path));
  // "ExposedPorts" stands before "Env" because the writer's order counts, not the order of the
  // assignments above.
  EXPECT_EQ(testing::ReadFile(path),
            R"({"architecture":"amd64","os":"linux","config":{"ExposedPorts":{"80/tcp":{}},)"
            R"("Env":["A=1"]},"rootfs":{"type":"layers","diff_ids":[]}})"
            "\n");
  // The members that are always written appear even when empty, and the encoder adds no newline of
  // its own.
  EXPECT_EQ(EncodeImageConfig(ImageConfig{}),
            R"({"architecture":"","os":"","rootfs":{"type":"","diff_ids":[]}})");
}

TEST(ImageConfigTest, ParsesWhatImagesCarry) {
  // Unknown keys, nulls and text after the value are ignored.
  auto c = ParseImageConfig(
      R"({"architecture":"amd64","os":"linux","os.version":"x","config":{"Env":["A=1"],)"
      R"("Cmd":null,"ArgsEscaped":true,"Healthcheck":{"Test":["NONE"]}},)"
      R"("rootfs":{"type":"layers","diff_ids":["sha256:00"]},"history":[{"empty_layer":true}]})"
      "\n garbage");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->config.env, std::vector<std::string>{"A=1"});
  EXPECT_TRUE(c->config.cmd.empty());
  EXPECT_EQ(c->rootfs.diff_ids, std::vector<std::string>{"sha256:00"});
  // Must stop the test on failure, as the next line indexes the first entry.
  ASSERT_EQ(c->history.size(), 1u);
  EXPECT_TRUE(c->history[0].empty_layer);
}

TEST(ImageConfigTest, Errors) {
  // Each case pairs an input with the start of its error text. The first two stop at the common
  // prefix because the rest of their message comes from the JSON library.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "decode image configuration: "},
      {"{\"os\":", "decode image configuration: "},
      {"[]", "decode image configuration: image configuration is not an object"},
      {R"({"config":{"Env":"A=1"}})", "decode image configuration: Env: not a list"},
      {R"({"config":{"Env":[1]}})", "decode image configuration: Env: not a list of strings"},
      {R"({"config":[]})", "decode image configuration: config: not an object"},
      {R"({"os":7})", "decode image configuration: os: not a string"},
      {R"({"config":{"Labels":{"a":1}}})", "decode image configuration: Labels: not a string map"},
      {R"({"history":[{"empty_layer":"yes"}]})",
       "decode image configuration: empty_layer: not a boolean"},
  };
  for (const auto& [json, prefix] : cases) {
    auto c = ParseImageConfig(json);
    ASSERT_FALSE(c) << json;
    EXPECT_TRUE(c.error().Text().starts_with(prefix)) << json << " -> " << c.error().Text();
  }

  // File errors keep the system's cause: the texts here come from opening the file, before any
  // decoding.
  testutil::TempDir tmp;
  auto missing = ReadImageConfig(tmp / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "open " + (tmp / "missing.json") + ": no such file or directory");
  // Creating a file doesn't create its parent directories, so the missing "no/such" gives ENOENT.
  auto err = WriteImageConfig(ImageConfig{}, tmp / "no/such/dir.json");
  EXPECT_EQ(err.Code(), ENOENT);
}

}  // namespace
}  // namespace quorle::utils
