// quorled relays what the tree-sitter drivers answer: files of several megabytes parse, and the
// answer a client receives through the daemon is the driver's own answer to the same request,
// apart from the time the daemon measured. The drivers run as a user runs them (images in a
// registry, containers); the same driver program also runs on its own socket beside it. Needs
// root, docker-registry and skopeo.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/build_paths.h"
#include "cli/quorled/testing/quorled_process.h"

namespace quorle::quorled {
namespace {

using namespace testing;

// The tree-sitter driver program of a language, as the build makes it.
std::string DriverProgram(const std::string& key) {
  return std::string(build::kBinaryDir) + "/drivers/treesitter/quorle-driver-" + key;
}

// The repository's sample of a language, repeated until it holds at least `size` bytes.
std::string Repeated(const std::string& path, size_t size) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  const std::string sample = s.str();
  std::string out;
  if (sample.empty()) return out;
  while (out.size() < size) out += sample;
  return out;
}

class RelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registry_ = new DriverRegistry();
    for (const char* key : {"python", "c"}) registry_->Push(key, DriverLayout(DriverProgram(key)));
    daemon_ = new Quorled({}, registry_->Overrides());
    ASSERT_TRUE(daemon_->WaitReady()) << daemon_->Log();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete registry_;
  }

  static DriverRegistry* registry_;
  static Quorled* daemon_;
};
DriverRegistry* RelayTest::registry_;
Quorled* RelayTest::daemon_;

TEST_F(RelayTest, LargeFilesParseAndTheAnswerIsTheDriversOwn) {
  struct Case {
    std::string key, sample;
    size_t size;
  } cases[] = {
      {"python", "python/sample.py", 2 << 20},
      {"c", "c/sample.c", 5 << 20},
  };
  for (const auto& c : cases) {
    pb::ParseRequest req;
    req.set_language(c.key);
    req.set_content(Repeated(
        std::string(build::kSourceDir) + "/drivers/treesitter/testdata/" + c.sample, c.size));
    ASSERT_GE(req.content().size(), c.size);

    // Answers of 10 to 16 times the source: a client that takes up to 256 MiB.
    auto daemon =
        rpc::Dial("unix", daemon_->ParseSocket(), {.max_receive_message_size = 256 << 20});
    ASSERT_TRUE(daemon) << daemon.error().Text();
    grpc::ClientContext ctx;
    auto relayed = rpc::Client(*daemon).Call(::quorle::protocol::kParse, &ctx, req);
    ASSERT_TRUE(relayed) << c.key << ": " << relayed.error().Text();
    EXPECT_EQ(relayed->status(), pb::OK)
        << c.key << ": " << (relayed->errors_size() ? relayed->errors(0) : "");
    EXPECT_GT(relayed->uast().children_size(), 0) << c.key;

    TempDir dir;
    const std::string socket = dir.path() + "/rpc.sock";
    runtime::testing::Subprocess driver({DriverProgram(c.key), "--address", socket},
                                        dir.path() + "/driver.log");
    auto conn = rpc::Dial("unix", socket, {.max_receive_message_size = 256 << 20});
    ASSERT_TRUE(conn) << conn.error().Text();
    grpc::ClientContext direct;
    auto own = rpc::Client(*conn).Call(::quorle::protocol::kParse, &direct, req);
    ASSERT_TRUE(own) << c.key << ": " << own.error().Text();

    relayed->clear_elapsed();
    own->clear_elapsed();
    EXPECT_EQ(FirstDifference(DeterministicBytes(*relayed), DeterministicBytes(*own)), "")
        << c.key << ": the answer through quorled differs from the driver's own";
  }
}

}  // namespace
}  // namespace quorle::quorled
