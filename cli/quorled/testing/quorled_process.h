// Test support: quorled as a real process, and the test driver's image.
//
// `Quorled` starts the daemon with its storage, parse socket and control socket in a scratch
// directory and its log in a file there; destroying it stops the process (SIGTERM, then SIGKILL)
// and deletes the directory. Used by the end-to-end tests and the load benchmark.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/protocol/protocol.grpc.pb.h"
#include "runtime/testing/fixtures.h"
#include "sdk/protocol/protocol.grpc.pb.h"
#include "sdk/rpc/dial.h"

namespace quorle::quorled::testing {

namespace fs = std::filesystem;
namespace pb = ::quorle::sdk::v1::protocol;
namespace ctl = ::quorle::server::daemon::protocol;
using runtime::testing::TempDir;

// The test driver's image, built once per process: its root file system laid out by
// scripts/driver-root.sh and written as an OCI layout tagged "latest".
inline const std::string& DriverLayout() {
  static TempDir* dir = new TempDir();
  static const std::string layout = [] {
    std::string root = dir->path() + "/root", out = dir->path() + "/layout";
    runtime::testing::Run({"bash", QUORLE_SOURCE_DIR "/scripts/driver-root.sh", QUORLE_TESTDRIVER,
                           root, "test", "1.0"});
    runtime::testing::Run(
        {QUORLE_MKIMAGE, "--output", out, "--tag", "latest", "--env", "DRIVER_ENV=1", root});
    return out;
  }();
  return layout;
}

// A quorled process with its state in a scratch directory, parse and control services on Unix
// sockets there.
class Quorled {
 public:
  Quorled(std::vector<std::string> extra, std::string overrides)
      : log_(dir_.path() + "/quorled.log") {
    std::vector<std::string> argv = {
        QUORLED_PATH,    "--storage",   Storage(),       "--network",    "unix",
        "--address",     ParseSocket(), "--ctl-network", "unix",         "--ctl-address",
        ControlSocket(), "--log-level", "debug",         "--log-format", "json"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("QUORLE_DRIVER_IMAGES=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("QUORLE_DRIVER_IMAGES=" + overrides);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~Quorled() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGTERM);
      if (!WaitExit(std::chrono::seconds(20))) {
        kill(pid_, SIGKILL);
        WaitExit(std::chrono::seconds(20));
      }
    }
  }

  std::string Storage() const { return dir_.path() + "/storage"; }
  std::string ParseSocket() const { return dir_.path() + "/parse.sock"; }
  std::string ControlSocket() const { return dir_.path() + "/ctl.sock"; }
  pid_t Pid() const { return pid_; }

  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  size_t Count(const std::string& needle) const {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  // Waits for the process to end; its exit status, or -1 on a time-out.
  bool WaitExit(std::chrono::milliseconds limit) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(limit.count()));
      close(pidfd);
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  int ExitStatus() const { return status_; }

  // Waits until both sockets exist (or the process ended).
  bool WaitReady() {
    for (int i = 0; i < 300; ++i) {
      if (fs::exists(ParseSocket()) && fs::exists(ControlSocket())) return true;
      if (WaitExit(std::chrono::milliseconds(50))) return false;
    }
    return false;
  }

  std::unique_ptr<pb::ProtocolService::Stub> Client() {
    auto conn = rpc::Dial("unix", ParseSocket(), {.max_receive_message_size = 64 << 20});
    if (!conn) std::fprintf(stderr, "dial: %s\n", conn.error().Text().c_str());
    return conn ? pb::ProtocolService::NewStub(*conn) : nullptr;
  }
  std::unique_ptr<ctl::ProtocolService::Stub> Control() {
    auto conn = rpc::Dial("unix", ControlSocket());
    if (!conn) std::fprintf(stderr, "dial: %s\n", conn.error().Text().c_str());
    return conn ? ctl::ProtocolService::NewStub(*conn) : nullptr;
  }

 private:
  TempDir dir_;
  std::string log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace quorle::quorled::testing
