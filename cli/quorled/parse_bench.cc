// Parse requests through quorled against the same requests sent straight to one test driver, in
// one run: requests per second, p50 and p99 at 1 and 4 concurrent clients, and the ratios.
//
//   parse_bench [seconds per case]
//
// Needs root (quorled runs its drivers in containers) and starts a local registry for the
// driver image.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "cli/quorled/testing/quorled_process.h"

namespace quorle::quorled {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

struct Figures {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  int failures = 0;
};

// Sends Parse requests of 1 KB from `clients` threads for `seconds`.
Figures Load(const std::string& socket, const std::string& language, int clients, double seconds) {
  const std::string content(1024, 'x');
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto conn = rpc::Dial("unix", socket);
      if (!conn) {
        ++failures;
        return;
      }
      const rpc::Client client(*conn);
      pb::ParseRequest req;
      req.set_language(language);
      req.set_content(content);
      while (!stop) {
        pb::ParseResponse resp;
        grpc::ClientContext ctx;
        auto start = Clock::now();
        grpc::Status status = client.Call(kParse, &ctx, req, &resp);
        auto us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!status.ok() || resp.status() != pb::OK) ++failures;
        latencies[i].push_back(us);
      }
    });
  }
  auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failures = failures;
  if (all.empty()) return f;
  f.rps = all.size() / elapsed;
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

int Main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  runtime::testing::Registry registry(false);
  registry.Push(DriverLayout(), "latest", "quorle/bench-driver:latest", true);
  std::string certs = "/etc/docker/certs.d/" + registry.Host();
  fs::create_directories(certs);
  fs::copy(registry.CertsDir() + "/" + registry.Host(), certs,
           fs::copy_options::overwrite_existing | fs::copy_options::recursive);
  int status = 0;
  {
    Quorled daemon({"--log-level", "info"},
                   "bench=docker://" + registry.Host() + "/quorle/bench-driver:latest");
    TempDir direct_dir;
    const std::string direct = direct_dir.path() + "/rpc.sock";
    runtime::testing::Subprocess driver({QUORLE_TESTDRIVER, "--address", direct},
                                        direct_dir.path() + "/driver.log");
    if (!daemon.WaitReady()) {
      std::fprintf(stderr, "quorled did not start:\n%s\n", daemon.Log().c_str());
      status = 1;
    } else {
      Load(daemon.ParseSocket(), "bench", 1, 1.0);  // installs the driver, starts the pool
      std::printf("%-8s %7s %12s %10s %10s\n", "target", "clients", "requests/s", "p50 us",
                  "p99 us");
      for (int clients : {1, 4}) {
        Figures d = Load(direct, "bench", clients, seconds);
        Figures q = Load(daemon.ParseSocket(), "bench", clients, seconds);
        std::printf("%-8s %7d %12.0f %10.0f %10.0f\n", "direct", clients, d.rps, d.p50_us,
                    d.p99_us);
        std::printf("%-8s %7d %12.0f %10.0f %10.0f\n", "quorled", clients, q.rps, q.p50_us,
                    q.p99_us);
        std::printf("ratio at %d clients: quorled/direct rate %.2f, added p99 %.0f us%s\n", clients,
                    d.rps > 0 ? q.rps / d.rps : 0.0, q.p99_us - d.p99_us,
                    d.failures + q.failures ? " (with failed requests)" : "");
      }
    }
  }
  fs::remove_all(certs);
  return status;
}

}  // namespace
}  // namespace quorle::quorled

int main(int argc, char** argv) { return quorle::quorled::Main(argc, argv); }
