// The playground end to end: `quorle web` in front of a real quorled serving the tree-sitter
// drivers (pushed to a TLS registry), driven in headless Chromium by web_test.py through the Python
// and Go drivers. Run as root. The screenshot the browser takes is written to the build tree, not
// the sources. Built into ts_e2e_test, whose deployment of the drivers it shares.
#include <gtest/gtest.h>

#include "base/build_paths.h"
#include "cli/quorle/testing/cluster.h"
#include "drivers/treesitter/testing/shared_deployment.h"

namespace quorle::cli {
namespace {

TEST(WebTest, ThePlaygroundInABrowser) {
  auto& deployment = drivers::treesitter::testing::SharedDeployment::Get();
  const int port = runtime::testing::FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  testing::QuorleRun web({"web", "--listen", listen, "--address",
                          "unix:" + deployment.Daemon().ParseSocket(), "--max-request", "1"});
  // The page is up once its port accepts (bounded: the program binds before anything else).
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    testing::Result probe = testing::RunQuorle(
        {"-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)}, "/bin/bash");
    up = probe.status == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up) << web.Err();
  testing::Result r = testing::RunQuorle(
      {std::string(build::kSourceDir) + "/cli/quorle/web_test.py", "http://" + listen + "/",
       std::string(build::kBinaryDir) + "/playground.png"},
      "/usr/bin/python3");
  std::printf("%s", r.out.c_str());
  EXPECT_EQ(r.status, 0) << r.out << r.err << web.Err() << deployment.Daemon().Log();
}

}  // namespace
}  // namespace quorle::cli
