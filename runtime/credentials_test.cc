/*
 * Checks the base64 codec and the credential lookup against real files. The fixture points the
 * shared transport settings at a fresh temporary directory, so the lookups read what Write puts
 * there and not the user's own configuration. Within a test the order of writes matters, since
 * adding config.json changes which file answers.
 */
#include "runtime/credentials.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/transport_settings.h"

namespace quorle::runtime {
namespace {

TEST(Base64Test, RoundTripsAndRefusesBadText) {
  // The last sample needs its explicit length, because a NUL byte would otherwise end the string
  // at once. It also covers a byte above 0x7f.
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", "user:pa:ss", std::string("\0\xff", 2)}) {
    auto encoded = Base64Encode(s);
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, s);
  }
  EXPECT_EQ(Base64Encode("user:secret"), "dXNlcjpzZWNyZXQ=");
  // In order: a length not divisible by four, a symbol after padding, padding in the second place,
  // characters outside the alphabet, and padding before the final group.
  for (const char* bad : {"abc", "ab=c", "a===", "!!!!", "YQ==YQ=="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorle-creds-XXXXXX";
    dir_ = mkdtemp(pattern);
    // The settings are shared by the whole process, so TearDown must put them back or later tests
    // would look in a deleted directory.
    saved_ = DefaultTransportSettings();
    DefaultTransportSettings().docker_config_dir = dir_;
  }
  void TearDown() override {
    DefaultTransportSettings() = saved_;
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }
  std::string dir_;
  TransportSettings saved_;
};

TEST_F(CredentialsTest, ReadsConfigJsonThenDockercfg) {
  // No file at all: no credentials, no error.
  auto none = LookupCredentials("127.0.0.1:5000");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  Write(".dockercfg", R"({"127.0.0.1:5000": {"auth": ")" + Base64Encode("old:pw") + R"("}})");
  auto legacy = LookupCredentials("127.0.0.1:5000");
  ASSERT_TRUE(legacy && *legacy);
  EXPECT_EQ((*legacy)->username, "old");

  // config.json, when present, is the only source.
  Write("config.json", R"({"auths": {
      "https://127.0.0.1:5000/v2/": {"auth": ")" +
                           Base64Encode("alice:s3:cret") + R"("},
      "https://index.docker.io/v1/": {"auth": ")" +
                           Base64Encode("bob:pw") + R"("}}})");
  auto creds = LookupCredentials("127.0.0.1:5000");
  ASSERT_TRUE(creds && *creds);
  EXPECT_EQ((*creds)->username, "alice");
  EXPECT_EQ((*creds)->password, "s3:cret");
  auto hub = LookupCredentials("docker.io");
  ASSERT_TRUE(hub && *hub);
  EXPECT_EQ((*hub)->username, "bob");
  auto other = LookupCredentials("other.example");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST_F(CredentialsTest, MalformedFilesFailWithoutShowingSecrets) {
  Write("config.json", "{not json");
  auto bad = LookupCredentials("x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(ErrCredentialsFile.Is(bad.error()));

  Write("config.json", R"({"auths": {"x": {"auth": "c2VjcmV0LW5vLWNvbG9u"}}})");
  bad = LookupCredentials("x");
  ASSERT_FALSE(bad);
  // The searched text is the start of the stored value, which must not reach the message.
  EXPECT_EQ(bad.error().Text().find("c2VjcmV0"), std::string::npos) << bad.error().Text();
  EXPECT_EQ(bad.error().Text().find("secret"), std::string::npos) << bad.error().Text();
}

}  // namespace
}  // namespace quorle::runtime
