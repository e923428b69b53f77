// Parse requests through quorled against the same requests sent straight to a driver, in one
// run and interleaved (see Load): requests per second, p50 and p99 at 1 and 4 concurrent clients,
// and the ratios. First
// with the test driver (1 KB, which measures the daemon's own cost), then with the Python
// tree-sitter driver on real files: a 1 KB request, then each file given. Last, the resident
// memory of a Python driver and of quorled before and after one 2 MB request.
//
// Beside quorled, at one client and for the requests up to 32 KB, the same requests go through
// relay_floor in front of the direct driver: a relay that does nothing but gRPC's own work, on one
// thread. Its ratio is the most any relay can reach for the extra hop on this machine.
//
//   parse_bench [seconds per case] [python file...]
//
// Needs root (quorled runs its drivers in containers) and starts a local registry for the
// driver images.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "base/build_paths.h"
#include "cli/quorled/testing/quorled_process.h"

namespace quorle::quorled {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

struct Figures {
  size_t requests = 0;
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  int failures = 0;
};

// The requests sent to one target: their latencies, and the time the target was being loaded.
struct Side {
  std::vector<double> latencies_us;
  double busy_s = 0;
  int failures = 0;

  Figures Summary() {
    std::sort(latencies_us.begin(), latencies_us.end());
    Figures f;
    f.failures = failures;
    if (latencies_us.empty() || busy_s <= 0) return f;
    const size_t n = latencies_us.size();
    f.requests = n;
    f.rps = static_cast<double>(n) / busy_s;
    f.p50_us = latencies_us[n / 2];
    f.p99_us = latencies_us[std::min(n - 1, n * 99 / 100)];
    return f;
  }
};

// One connection to a target, with the request it sends.
class Target {
 public:
  Target(const std::string& socket, const std::string& language, const std::string& content) {
    auto conn = rpc::Dial("unix", socket, {.max_receive_message_size = 256 << 20});
    if (conn) client_.emplace(*conn);
    req_.set_language(language);
    req_.set_content(content);
  }

  // Sends the request once and records it in `side`; its latency in microseconds.
  double Send(Side* side) const {
    pb::ParseResponse resp;
    grpc::ClientContext ctx;
    auto start = Clock::now();
    bool ok = client_ && client_->Call(kParse, &ctx, req_, &resp).ok();
    auto us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    // ERROR is an answer (a file with a syntax error still has a tree); FATAL is not.
    if (!ok || resp.status() == pb::FATAL) ++side->failures;
    side->latencies_us.push_back(us);
    return us;
  }

 private:
  std::optional<rpc::Client> client_;
  pb::ParseRequest req_;
};

// Loads `sockets` (direct, then through quorled) with Parse requests of `content` and returns the
// figures of each. The two are measured interleaved, so that both meet the machine in the same
// state: a load that comes and goes on a shared machine falls on both alike. One client sends to
// them in turn, request by request, for `seconds` and until it has at least 1,000 pairs (the p99
// of each then rests on at least 10 requests), for at most ten times `seconds`. Several clients
// load one target at a time, in blocks of half of `seconds`: direct, quorled, quorled, direct.
// The quorled blocks measure its pool at the size this load keeps it at: quorled is loaded for
// `seconds` first, unmeasured, since its pool shrinks while the direct block runs and takes a few
// of its scaling task's looks to grow again. (Shorter blocks would measure the pool growing and
// shrinking with them.)
std::array<Figures, 2> Load(const std::array<std::string, 2>& sockets, const std::string& language,
                            const std::string& content, int clients, double seconds) {
  std::array<Side, 2> sides;
  if (clients == 1) {
    const Target direct(sockets[0], language, content), daemon(sockets[1], language, content);
    const auto begin = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - begin).count(); };
    for (size_t pairs = 0; elapsed() < seconds || (pairs < 1000 && elapsed() < 10 * seconds);
         ++pairs) {
      // Each goes first in every other pair.
      const bool flip = pairs % 2 == 1;
      sides[flip].busy_s += (flip ? daemon : direct).Send(&sides[flip]) / 1e6;
      sides[!flip].busy_s += (flip ? direct : daemon).Send(&sides[!flip]) / 1e6;
    }
    return {sides[0].Summary(), sides[1].Summary()};
  }
  std::vector<std::array<std::unique_ptr<Target>, 2>> targets(clients);
  for (auto& t : targets) {
    for (int k : {0, 1}) t[k] = std::make_unique<Target>(sockets[k], language, content);
  }
  struct Block {
    int target;
    bool measured;
    double seconds;
  };
  for (const Block& block :
       {Block{0, true, seconds / 2}, Block{1, false, seconds}, Block{1, true, seconds / 2},
        Block{1, true, seconds / 2}, Block{0, true, seconds / 2}}) {
    const int k = block.target;
    std::vector<Side> mine(clients);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto begin = Clock::now();
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        while (!stop) targets[i][k]->Send(&mine[i]);
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(block.seconds));
    stop = true;
    for (auto& t : threads) t.join();
    if (!block.measured) continue;
    sides[k].busy_s += std::chrono::duration<double>(Clock::now() - begin).count();
    for (const Side& m : mine) {
      sides[k].latencies_us.insert(sides[k].latencies_us.end(), m.latencies_us.begin(),
                                   m.latencies_us.end());
      sides[k].failures += m.failures;
    }
  }
  return {sides[0].Summary(), sides[1].Summary()};
}

// Warms a target up: installs the driver and starts the pool behind quorled.
void Warm(const std::string& socket, const std::string& language, const std::string& content,
          double seconds) {
  const Target target(socket, language, content);
  Side side;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) target.Send(&side);
}

// Sends one Parse request and waits for its answer; whether it was answered OK or ERROR.
bool Once(const std::string& socket, const std::string& language, const std::string& content) {
  auto conn = rpc::Dial("unix", socket, {.max_receive_message_size = 256 << 20});
  if (!conn) return false;
  pb::ParseRequest req;
  req.set_language(language);
  req.set_content(content);
  pb::ParseResponse resp;
  grpc::ClientContext ctx;
  return rpc::Client(*conn).Call(kParse, &ctx, req, &resp).ok() && resp.status() != pb::FATAL;
}

// The resident size of a process, in KiB; 0 when it cannot be read.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The CPU time a process has used so far, all its threads (ended ones included), in
// microseconds; 0 when it cannot be read.
double CpuMicros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // utime and stime are the 12th and 13th fields after the command name's closing parenthesis.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream fields(stat.substr(at + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The first line-aligned prefix of `text` of at least `size` bytes.
std::string Prefix(const std::string& text, size_t size) {
  size_t end = text.find('\n', std::min(size, text.size()));
  return end == std::string::npos ? text : text.substr(0, end + 1);
}

// One request size at 1 client through relay_floor (`floor`) against the driver it stands in
// front of, interleaved.
void CompareFloor(const std::string& direct, const std::string& floor, const std::string& language,
                  const std::string& label, const std::string& content, double seconds) {
  auto [d, f] = Load({direct, floor}, language, content, 1, seconds);
  std::printf("%-8s %-14s %7d %12.1f %10.0f %10.0f\n", "direct", label.c_str(), 1, d.rps, d.p50_us,
              d.p99_us);
  std::printf("%-8s %-14s %7d %12.1f %10.0f %10.0f\n", "floor", label.c_str(), 1, f.rps, f.p50_us,
              f.p99_us);
  std::printf(
      "floor ratio %s at 1 clients: relay_floor/direct rate %.2f, added p50 %.0f us, added "
      "p99 %.0f us%s\n",
      label.c_str(), d.rps > 0 ? f.rps / d.rps : 0.0, f.p50_us - d.p50_us, f.p99_us - d.p99_us,
      d.failures + f.failures ? " (with failed requests)" : "");
  std::fflush(stdout);
}

void PrintHeader() {
  std::printf("%-8s %-14s %7s %12s %10s %10s\n", "target", "request", "clients", "requests/s",
              "p50 us", "p99 us");
}

// One request size at 1 and 4 clients, direct and through quorled, interleaved.
// quorled's own CPU per relayed request is printed beside the ratios: `daemon_pid` serves only the
// requests sent through it while a case runs.
void Compare(const std::string& direct, const std::string& daemon, pid_t daemon_pid,
             const std::string& language, const std::string& label, const std::string& content,
             double seconds) {
  for (int clients : {1, 4}) {
    const double cpu_before = CpuMicros(daemon_pid);
    auto [d, q] = Load({direct, daemon}, language, content, clients, seconds);
    const double cpu_us = CpuMicros(daemon_pid) - cpu_before;
    std::printf("%-8s %-14s %7d %12.1f %10.0f %10.0f\n", "direct", label.c_str(), clients, d.rps,
                d.p50_us, d.p99_us);
    std::printf("%-8s %-14s %7d %12.1f %10.0f %10.0f\n", "quorled", label.c_str(), clients, q.rps,
                q.p50_us, q.p99_us);
    std::printf(
        "ratio %s at %d clients: quorled/direct rate %.2f, added p50 %.0f us, added p99 "
        "%.0f us%s\n",
        label.c_str(), clients, d.rps > 0 ? q.rps / d.rps : 0.0, q.p50_us - d.p50_us,
        q.p99_us - d.p99_us, d.failures + q.failures ? " (with failed requests)" : "");
    std::printf("quorled %s at %d clients: %.0f us CPU per request\n", label.c_str(), clients,
                q.requests ? cpu_us / static_cast<double>(q.requests) : 0.0);
    std::fflush(stdout);
  }
}

int Main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  std::vector<std::string> files(argv + std::min(argc, 2), argv + argc);
  const std::string python =
      std::string(build::kBinaryDir) + "/drivers/treesitter/quorle-driver-python";
  DriverRegistry registry;
  registry.Push("bench");
  registry.Push("python", DriverLayout(python));
  int status = 0;
  {
    Quorled daemon({"--log-level", "info"}, registry.Overrides());
    TempDir direct_dir;
    const std::string direct = direct_dir.path() + "/rpc.sock";
    runtime::testing::Subprocess driver({build::kTestDriver, "--address", direct},
                                        direct_dir.path() + "/driver.log");
    const std::string direct_py = direct_dir.path() + "/python.sock";
    runtime::testing::Subprocess python_driver({python, "--address", direct_py},
                                               direct_dir.path() + "/python.log");
    const std::string floor = direct_dir.path() + "/floor.sock";
    runtime::testing::Subprocess floor_relay(
        {std::string(build::kBinaryDir) + "/cli/quorled/relay_floor", floor, direct_py},
        direct_dir.path() + "/floor.log");
    if (!daemon.WaitReady()) {
      std::fprintf(stderr, "quorled did not start:\n%s\n", daemon.Log().c_str());
      return 1;
    }
    // Installs the drivers and starts the pools.
    Warm(daemon.ParseSocket(), "bench", "x", 1.0);
    Warm(daemon.ParseSocket(), "python", "x = 1\n", 1.0);
    Warm(direct_py, "python", "x = 1\n", 0.2);
    Warm(floor, "python", "x = 1\n", 0.2);
    PrintHeader();
    Compare(direct, daemon.ParseSocket(), daemon.Pid(), "bench", "1KB", std::string(1024, 'x'),
            seconds);

    std::string all;
    for (const std::string& path : files) all += runtime::testing::ReadFile(path);
    if (!files.empty()) {
      Compare(direct_py, daemon.ParseSocket(), daemon.Pid(), "python", "python-1KB",
              Prefix(all, 1024), seconds);
      CompareFloor(direct_py, floor, "python", "python-1KB", Prefix(all, 1024), seconds);
    }
    for (const std::string& path : files) {
      const std::string content = runtime::testing::ReadFile(path);
      const std::string label = "python-" + std::to_string((content.size() + 512) / 1024) + "KB";
      Compare(direct_py, daemon.ParseSocket(), daemon.Pid(), "python", label, content, seconds);
      if (content.size() <= (32u << 10)) {
        CompareFloor(direct_py, floor, "python", label, content, seconds);
      }
    }

    // Memory: a fresh Python driver idle and after one 2 MB request; quorled and its Python
    // instance before and after relaying the same request.
    if (!files.empty()) {
      std::string big;
      while (big.size() < (2u << 20)) big += all;
      const std::string fresh = direct_dir.path() + "/fresh.sock";
      runtime::testing::Subprocess fresh_driver({python, "--address", fresh},
                                                direct_dir.path() + "/fresh.log");
      bool answered = Once(fresh, "python", "x = 1\n");
      const long driver_idle = RssKiB(fresh_driver.Pid());
      answered = Once(fresh, "python", big) && answered;
      const long driver_after = RssKiB(fresh_driver.Pid());

      auto control = daemon.Control();
      std::vector<pid_t> instance;
      {
        grpc::ClientContext ctx;
        ctl::DriverInstanceStatesResponse resp;
        if (control && control->Call(kDriverInstanceStates, &ctx, {}, &resp).ok()) {
          for (const auto& i : resp.state()) {
            if (i.image().find("/python-driver") == std::string::npos) continue;
            for (auto pid : i.processes()) instance.push_back(static_cast<pid_t>(pid));
          }
        }
      }
      auto instance_rss = [&] {
        long sum = 0;
        for (pid_t pid : instance) sum += RssKiB(pid);
        return sum;
      };
      const long daemon_idle = RssKiB(daemon.Pid()), instance_idle = instance_rss();
      answered = Once(daemon.ParseSocket(), "python", big) && answered;
      const long daemon_after = RssKiB(daemon.Pid()), instance_after = instance_rss();
      std::printf("memory %s request of %zu bytes%s\n", "python", big.size(),
                  answered ? "" : " (not answered)");
      std::printf("memory driver idle %ld KiB after %ld KiB ratio %.2f\n", driver_idle,
                  driver_after, driver_idle ? double(driver_after) / driver_idle : 0.0);
      std::printf("memory quorled idle %ld KiB after %ld KiB ratio %.2f\n", daemon_idle,
                  daemon_after, daemon_idle ? double(daemon_after) / daemon_idle : 0.0);
      std::printf("memory instance idle %ld KiB after %ld KiB ratio %.2f (%zu processes)\n",
                  instance_idle, instance_after,
                  instance_idle ? double(instance_after) / instance_idle : 0.0, instance.size());
    }
  }
  return status;
}

}  // namespace
}  // namespace quorle::quorled

int main(int argc, char** argv) { return quorle::quorled::Main(argc, argv); }
