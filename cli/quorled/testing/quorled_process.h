// Test support: quorled as a real process, and the test driver's image.
//
// `Quorled` starts the daemon with its storage, parse socket and control socket in a scratch
// directory and its log in a file there; destroying it stops the process (SIGTERM, then SIGKILL)
// and deletes the directory. Used by the end-to-end tests and the load benchmark.
#pragma once

#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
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
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/build_paths.h"
#include "runtime/testing/fixtures.h"
#include "sdk/control/control.h"
#include "sdk/protocol/protocol.h"
#include "sdk/rpc/dial.h"
#include "sdk/rpc/unary.h"

namespace quorle::quorled::testing {

namespace fs = std::filesystem;
namespace pb = ::quorle::sdk::v1::protocol;
namespace ctl = ::quorle::server::daemon::protocol;
using ::quorle::control::kDriverInstanceStates;
using ::quorle::control::kDriverPoolStates;
using ::quorle::protocol::kNativeParse;
using ::quorle::protocol::kParse;
using ::quorle::protocol::kVersion;
using runtime::testing::TempDir;

// A message's wire form with map entries in key order, so that equal messages give equal bytes.
inline std::string DeterministicBytes(const google::protobuf::Message& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

// Where two byte strings first differ, for a failure message that does not print megabytes:
// empty when they are equal.
inline std::string FirstDifference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  auto around = [i](const std::string& s) {
    std::string out;
    for (size_t k = i >= 8 ? i - 8 : 0; k < std::min(s.size(), i + 8); ++k) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02X ", static_cast<unsigned char>(s[k]));
      out += hex;
    }
    return out;
  };
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", first difference at byte " + std::to_string(i) + ": " + around(a) + "/ " + around(b);
}

// The image of a driver program (by default the test driver), built once per process and
// program: its root file system laid out by scripts/driver-root.sh and written as an OCI layout
// tagged "latest". The layouts' directories are removed when the process exits (registries and
// Docker Engines keep copies of what was pushed or loaded; the fixtures' child processes end with
// _exit and never run this clean-up).
inline const std::string& DriverLayout(const std::string& binary = build::kTestDriver) {
  static std::mutex mu;
  static std::map<std::string, std::string> layouts;
  static std::vector<std::unique_ptr<TempDir>> dirs;
  std::lock_guard lock(mu);
  if (auto it = layouts.find(binary); it != layouts.end()) return it->second;
  const std::string& dir = dirs.emplace_back(std::make_unique<TempDir>())->path();
  std::string root = dir + "/root", out = dir + "/layout";
  runtime::testing::Run({"bash", std::string(build::kSourceDir) + "/scripts/driver-root.sh", binary,
                         root, "test", "1.0"});
  runtime::testing::Run(
      {build::kMkimage, "--output", out, "--tag", "latest", "--env", "DRIVER_ENV=1", root});
  return layouts[binary] = out;
}

// A Docker registry with TLS on loopback that quorled trusts the way Docker does (through
// /etc/docker/certs.d), serving driver images by language as quorle/<language>-driver:latest.
// The registry and the trust directory go away with the object.
class DriverRegistry {
 public:
  DriverRegistry() : registry_(false), certs_("/etc/docker/certs.d/" + registry_.Host()) {
    fs::create_directories(certs_);
    fs::copy(registry_.CertsDir() + "/" + registry_.Host(), certs_,
             fs::copy_options::overwrite_existing | fs::copy_options::recursive);
  }
  ~DriverRegistry() {
    std::error_code ignored;
    fs::remove_all(certs_, ignored);
  }
  DriverRegistry(const DriverRegistry&) = delete;
  DriverRegistry& operator=(const DriverRegistry&) = delete;

  // Pushes the image `layout` (see DriverLayout) for `language`.
  void Push(const std::string& language, const std::string& layout = DriverLayout()) {
    registry_.Push(layout, "latest", "quorle/" + language + "-driver:latest", true);
    overrides_ += (overrides_.empty() ? "" : ";") + language + "=" + Image(language);
  }
  // The image name of a language's driver.
  std::string Image(const std::string& language) const {
    return "docker://" + registry_.Host() + "/quorle/" + language + "-driver:latest";
  }
  // The QUORLE_DRIVER_IMAGES entries of every language pushed.
  const std::string& Overrides() const { return overrides_; }
  const std::string& Host() const { return registry_.Host(); }

 private:
  runtime::testing::Registry registry_;
  std::string certs_;
  std::string overrides_;
};

// A quorled process with its state in a scratch directory, parse and control services on Unix
// sockets there.
class Quorled {
 public:
  Quorled(std::vector<std::string> extra, std::string overrides)
      : log_(dir_.path() + "/quorled.log") {
    std::vector<std::string> argv = {
        build::kQuorled, "--storage",   Storage(),       "--network",    "unix",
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

  // A client of the parse socket that accepts answers up to 128 MiB.
  std::unique_ptr<rpc::Client> Client() {
    auto conn = rpc::Dial("unix", ParseSocket(), {.max_receive_message_size = 128 << 20});
    if (!conn) std::fprintf(stderr, "dial: %s\n", conn.error().Text().c_str());
    return conn ? std::make_unique<rpc::Client>(*conn) : nullptr;
  }
  // A client of the control socket.
  std::unique_ptr<rpc::Client> Control() {
    auto conn = rpc::Dial("unix", ControlSocket());
    if (!conn) std::fprintf(stderr, "dial: %s\n", conn.error().Text().c_str());
    return conn ? std::make_unique<rpc::Client>(*conn) : nullptr;
  }

 private:
  TempDir dir_;
  std::string log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace quorle::quorled::testing
