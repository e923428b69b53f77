// Test support for the client: quorled daemons on loopback TCP sharing one registry that serves
// the test driver's image, and `quorle` runs as real processes.
//
// `Cluster` starts a TLS registry, pushes the test driver under every language the tests use,
// makes the daemons trust it (certs.d) and starts `n` daemons, each with its parse service on
// 127.0.0.1:<port>, its control service on a Unix socket and, optionally, metrics on
// 127.0.0.1:<port>. Everything is stopped and deleted when it is destroyed.
#pragma once

#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/build_paths.h"
#include "cli/quorled/testing/quorled_process.h"

namespace quorle::cli::testing {

namespace fs = std::filesystem;
using quorled::testing::Quorled;
using runtime::testing::TempDir;

// Languages whose driver is the test driver.
inline const std::vector<std::string>& Languages() {
  static const std::vector<std::string> languages = {"python", "go", "cli"};
  return languages;
}

struct Daemon {
  int port = 0;
  int metrics_port = 0;
  std::unique_ptr<Quorled> process;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

class Cluster {
 public:
  Cluster(int n, bool metrics) {
    registry_ = std::make_unique<runtime::testing::Registry>(false);
    std::string overrides;
    for (const auto& lang : Languages()) {
      registry_->Push(quorled::testing::DriverLayout(), "latest",
                      "quorle/" + lang + "-driver:latest", true);
      overrides += lang + "=docker://" + registry_->Host() + "/quorle/" + lang + "-driver:latest;";
    }
    certs_ = "/etc/docker/certs.d/" + registry_->Host();
    fs::create_directories(certs_);
    fs::copy(registry_->CertsDir() + "/" + registry_->Host(), certs_,
             fs::copy_options::overwrite_existing | fs::copy_options::recursive);
    for (int i = 0; i < n; ++i) {
      Daemon d;
      d.port = runtime::testing::FreePort();
      std::vector<std::string> args = {"--network", "tcp", "--address", d.Address()};
      if (metrics) {
        d.metrics_port = runtime::testing::FreePort();
        args.push_back("--metrics-address");
        args.push_back("127.0.0.1:" + std::to_string(d.metrics_port));
      }
      d.process = std::make_unique<Quorled>(args, overrides);
      daemons_.push_back(std::move(d));
    }
    for (auto& d : daemons_) {
      auto channel = grpc::CreateChannel(d.Address(), grpc::InsecureChannelCredentials());
      ready_ = ready_ && channel->WaitForConnected(std::chrono::system_clock::now() +
                                                   std::chrono::seconds(90));
    }
  }
  ~Cluster() {
    daemons_.clear();
    registry_.reset();
    std::error_code ec;
    fs::remove_all(certs_, ec);
  }

  bool Ready() const { return ready_; }
  Daemon& operator[](size_t i) { return daemons_[i]; }
  size_t Size() const { return daemons_.size(); }
  // The round-robin target over every daemon: "ipv4:127.0.0.1:p1,127.0.0.1:p2,...".
  std::string Target() const {
    std::string t = "ipv4:";
    for (size_t i = 0; i < daemons_.size(); ++i) {
      if (i) t += ",";
      t += daemons_[i].Address();
    }
    return t;
  }
  std::string Logs() const {
    std::string all;
    for (const auto& d : daemons_) all += d.process->Log();
    return all;
  }

 private:
  std::unique_ptr<runtime::testing::Registry> registry_;
  std::string certs_;
  std::vector<Daemon> daemons_;
  bool ready_ = true;
};

// A `quorle` run (or another program's): its output lines read through a pipe as they come, its
// standard error in a file (or on a pseudo-terminal, to see the progress line). Killed and reaped
// when destroyed.
class QuorleRun {
 public:
  explicit QuorleRun(std::vector<std::string> args, bool terminal = false,
                     const std::string& program = build::kQuorle) {
    args.insert(args.begin(), program);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    int err_fd = -1;
    if (terminal) {
      int slave = -1;
      if (openpty(&pty_, &slave, nullptr, nullptr, nullptr) != 0) return;
      err_fd = slave;
    } else {
      err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A test runner started in the background may ignore SIGINT, and the child would inherit that.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err_fd);
    out_ = out[0];
    // The terminal is drained as it is written, so that the program never blocks on it.
    if (pty_ >= 0) {
      drain_ = std::thread([this] {
        char chunk[4096];
        for (ssize_t n; (n = read(pty_, chunk, sizeof chunk)) > 0;) {
          std::lock_guard lock(mu_);
          terminal_.append(chunk, static_cast<size_t>(n));
        }
      });
    }
  }
  ~QuorleRun() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (out_ >= 0) close(out_);
    if (pty_ >= 0) close(pty_);
  }

  // The next line of standard output (without its newline); false at the end of output.
  bool ReadLine(std::string* line) {
    for (;;) {
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        *line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      char chunk[65536];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Every remaining line of standard output.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (std::string line; ReadLine(&line);) lines.push_back(line);
    return lines;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // Reads what is left, waits for the exit and returns its status.
  int Wait() {
    if (status_ >= 0) return status_;
    rest_ = Lines();
    int status = 0;
    waitpid(pid_, &status, 0);
    // The terminal reads EIO once the program, its last writer, is gone.
    if (drain_.joinable()) drain_.join();
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  // Lines read by Wait after the caller's own ReadLine calls.
  const std::vector<std::string>& Rest() const { return rest_; }
  std::string Err() {
    if (pty_ >= 0) {
      std::lock_guard lock(mu_);
      return terminal_;
    }
    return runtime::testing::ReadFile(err_path_);
  }

 private:
  TempDir dir_;
  std::string err_path_ = dir_.path() + "/stderr";
  pid_t pid_ = -1;
  int out_ = -1;
  int pty_ = -1;
  int status_ = -1;
  std::string buffer_;
  std::thread drain_;
  std::mutex mu_;  // guards terminal_
  std::string terminal_;
  std::vector<std::string> rest_;
};

// Runs quorle to its end: exit status, standard output, standard error.
struct Result {
  int status;
  std::string out, err;
  std::vector<std::string> lines;
};
inline Result RunQuorle(std::vector<std::string> args,
                        const std::string& program = build::kQuorle) {
  QuorleRun run(std::move(args), false, program);
  int status = run.Wait();
  std::string out;
  for (const auto& l : run.Rest()) out += l + "\n";
  return {status, out, run.Err(), run.Rest()};
}

inline void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace quorle::cli::testing
