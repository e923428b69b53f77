// quorled as operators and other clients see it, checked by peers that are not ours: the health
// service and server reflection from Debian's python3-grpcio, the metrics through
// python3-prometheus-client's parser and a real Prometheus server, and the README's Python client.
#include <gtest/gtest.h>

#include <thread>

#include "base/build_paths.h"
#include "cli/quorle/testing/cluster.h"
#include "sdk/testing/readme_example.h"

namespace quorle::cli {
namespace {

using namespace testing;

const std::string kPython = "/usr/bin/python3";
const std::string kHere = std::string(build::kSourceDir) + "/cli/quorle/testing/";

// Runs a Python script; its output joins the failure message.
void Python(std::vector<std::string> args) {
  std::string what;
  for (const auto& a : args) what += a + " ";
  Result r = RunQuorle(std::move(args), kPython);
  EXPECT_EQ(r.status, 0) << what << "\n" << r.out << r.err;
}

TEST(QuorledOperations, HealthReflectionMetricsAndAPythonClient) {
  Cluster cluster(1, true);
  ASSERT_TRUE(cluster.Ready()) << cluster.Logs();
  Daemon& d = cluster[0];
  TempDir dir;
  for (const char* content : {"a\n", "b\n", "c\n", "error\n"}) {
    WriteFile(dir.path() + "/" + content[0] + ".txt", content);
  }
  Result r = RunQuorle({"parse", "--address", d.Address(), "--language", "cli", dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;

  // Health: the whole server, the parse service by name, and a service it does not have.
  Python({kHere + "grpc_peer.py", "health", d.Address(), "SERVING"});
  Python({kHere + "grpc_peer.py", "health", d.Address(), "SERVING",
          "quorle.sdk.v1.protocol.ProtocolService"});
  Python({kHere + "grpc_peer.py", "health", d.Address(), "NOT_FOUND", "no.such.Service"});
  Python({kHere + "grpc_peer.py", "health", "unix:" + d.process->ControlSocket(), "SERVING",
          "quorle.server.daemon.protocol.ProtocolService"});
  // Reflection on both listeners: services listed, then called with what reflection described.
  Python({kHere + "grpc_peer.py", "reflect", d.Address(), "quorle.sdk.v1.protocol.ProtocolService",
          "Version"});
  Python({kHere + "grpc_peer.py", "reflect", "unix:" + d.process->ControlSocket(),
          "quorle.server.daemon.protocol.ProtocolService", "DriverPoolStates"});

  // Metrics: parsed by prometheus_client, scraped by Prometheus.
  Python({kHere + "metrics_check.py", "127.0.0.1:" + std::to_string(d.metrics_port),
          std::to_string(runtime::testing::FreePort())});

  // The README's client, run as the README says, from the top of the checkout.
  const std::string example = testutil::ReadmeExample("A client in Python", "python");
  ASSERT_FALSE(example.empty()) << "README.md has no Python example";
  WriteFile(dir.path() + "/parse_client.py", example);
  WriteFile(dir.path() + "/hello.py", "print('hello')\n");
  setenv("QUORLE_PROTOS", build::kSourceDir, 1);
  {
    QuorleRun run({dir.path() + "/parse_client.py", d.Address(), dir.path() + "/hello.py"}, false,
                  kPython);
    EXPECT_EQ(run.Wait(), 0) << run.Err();
    ASSERT_GE(run.Rest().size(), 2u) << run.Err();
    EXPECT_EQ(run.Rest()[0], "OK []");
    EXPECT_EQ(run.Rest()[1], "File: 1 children");
  }

  // Shutdown: a watcher sees NOT_SERVING while a request in flight keeps the daemon stopping.
  QuorleRun watcher({kHere + "grpc_peer.py", "watch", d.Address()}, false, kPython);
  std::string line;
  while (watcher.ReadLine(&line) && line != "watch: SERVING") {
  }
  ASSERT_EQ(line, "watch: SERVING") << watcher.Err();
  const std::string slow_content = "sleep 4000\n";
  WriteFile(dir.path() + "/slow/slow.txt", slow_content);
  std::thread slow([&] {
    RunQuorle(
        {"parse", "--address", d.Address(), "--language", "cli", dir.path() + "/slow/slow.txt"});
  });
  // Shutdown starts once the driver has the request: the test driver logs each request it gets
  // (at the debug level quorled runs at here, into quorled's log), and this one is the only one of
  // its size.
  const std::string reached =
      "language \\\"cli\\\", " + std::to_string(slow_content.size()) + " bytes";
  for (int i = 0; i < 1500 && d.process->Count(reached) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(d.process->Count(reached), 1u) << d.process->Log();
  kill(d.process->Pid(), SIGTERM);
  EXPECT_EQ(watcher.Wait(), 0) << watcher.Err();
  EXPECT_EQ(watcher.Rest(), std::vector<std::string>{"watch: NOT_SERVING"}) << watcher.Err();
  slow.join();
  EXPECT_TRUE(d.process->WaitExit(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace quorle::cli
