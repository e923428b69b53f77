// Starting and waiting for containers: this runtime against Debian's runc, side by side.
//
//   container_bench [N]
//
// Runs N containers (default 100) of a static program that exits at once, alternating between
// this runtime (create, start, wait, destroy, through the Runtime) and `runc run` on an OCI bundle
// with the same confinement: read-only root, namespaces (its own network among them), mounts,
// devices, device allow-list, masked and read-only paths, file limit, memory and task limits,
// no new privileges and the same system-call refusals. Prints the mean time per container of
// each and the ratio ours / runc's.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/build_paths.h"
#include "base/temp_dir.h"
#include "runtime/bootstrap.h"
#include "runtime/runtime.h"
#include "runtime/ulid.h"
#include "utils/image_config.h"

namespace fs = std::filesystem;
using quorle::runtime::NewULID;

namespace {

using Clock = std::chrono::steady_clock;

// The containers of both runtimes get their IDs here: a fresh ULID, lower-cased. The lambda takes
// an unsigned char because std::tolower is undefined for negative values, which a plain char may
// hold.
std::string LowerID() {
  std::string id = NewULID().String();
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
  return id;
}

// The system-call refusals in the OCI form: an allowing default, one entry per refusal.
nlohmann::json Seccomp(const std::vector<quorle::runtime::SyscallRule>& rules) {
  using nlohmann::json;
  // An explicit array, so that an empty rule list is written as [] and not as null.
  json syscalls = json::array();
  for (const auto& rule : rules) {
    json entry = {
        {"names", {rule.name}}, {"action", "SCMP_ACT_ERRNO"}, {"errnoRet", rule.errno_value}};
    // SCMP_CMP_MASKED_EQ matches when (argument & value) == valueTwo. With the mask in both places
    // the rule hits only when all of the mask's bits are set. For CLONE_NEWNS, 0x20000, a clone
    // with flags 0x20011 gives 0x20000 and is refused, while 0x11 gives 0 and passes. A zero mask
    // adds no condition, so the call is refused whatever its arguments.
    if (rule.arg0_mask != 0) {
      entry["args"] = {{{"index", 0},
                        {"value", rule.arg0_mask},
                        {"valueTwo", rule.arg0_mask},
                        {"op", "SCMP_CMP_MASKED_EQ"}}};
    }
    syscalls.push_back(entry);
  }
  return {{"defaultAction", "SCMP_ACT_ALLOW"},
          {"architectures", {"SCMP_ARCH_X86_64"}},
          {"syscalls", syscalls}};
}

// The OCI bundle equal to the driver container configuration.
nlohmann::json RuncConfig(const std::string& rootfs) {
  using nlohmann::json;
  using quorle::runtime::NamespaceType;
  // Namespaces, devices, limits, masked and read-only paths and system-call rules are read from
  // the driver configuration, so they follow it by themselves. The mounts and the file limit are
  // written out by hand below: a change to those in ContainerConfigFactory has to be repeated
  // here, or the two sides no longer do equal work.
  auto config = quorle::runtime::ContainerConfigFactory("bench");
  json namespaces = json::array();
  for (const auto& ns : config.namespaces) {
    // Holds the five types the driver configuration uses. Another type, such as NEWUSER, makes
    // at() throw std::out_of_range instead of leaving a namespace out of the comparison.
    static const std::map<NamespaceType, const char*> kNames = {{NamespaceType::NEWNS, "mount"},
                                                                {NamespaceType::NEWUTS, "uts"},
                                                                {NamespaceType::NEWIPC, "ipc"},
                                                                {NamespaceType::NEWPID, "pid"},
                                                                {NamespaceType::NEWNET, "network"}};
    namespaces.push_back({{"type", kNames.at(ns.type)}});
  }
  json devices = json::array();
  // Order matters: the first entry names no device and so denies them all, and the entries
  // appended in the loop then open one device apiece, such as c 1:3 for /dev/null. Put last, the
  // denial would undo them.
  json allow = json::array({{{"allow", false}, {"access", "rwm"}}});
  for (const auto& d : config.devices) {
    devices.push_back({{"path", d.path},
                       {"type", "c"},
                       {"major", d.major},
                       {"minor", d.minor},
                       {"fileMode", d.file_mode},
                       {"uid", 0},
                       {"gid", 0}});
    allow.push_back({{"allow", true},
                     {"type", "c"},
                     {"major", d.major},
                     {"minor", d.minor},
                     {"access", d.permissions}});
  }
  // Some values need care. In OCI terms "swap" limits memory and swap together, so setting it to
  // the memory limit leaves no swap to use. json::object() writes the capabilities as an empty
  // object, which grants none.
  return {
      {"ociVersion", "1.0.2"},
      {"process",
       {{"terminal", false},
        {"user", {{"uid", 0}, {"gid", 0}}},
        {"args", {"/opt/driver/bin/driver", "exit", "0"}},
        {"env", {"PATH=/usr/bin"}},
        {"cwd", "/"},
        {"capabilities", json::object()},
        {"rlimits", {{{"type", "RLIMIT_NOFILE"}, {"hard", 1025}, {"soft", 1025}}}},
        {"noNewPrivileges", true}}},
      {"root", {{"path", rootfs}, {"readonly", config.readonly_rootfs}}},
      {"hostname", "bench"},
      {"mounts",
       {{{"destination", "/proc"},
         {"type", "proc"},
         {"source", "proc"},
         {"options", {"nosuid", "noexec", "nodev"}}},
        {{"destination", "/dev"},
         {"type", "tmpfs"},
         {"source", "tmpfs"},
         {"options", {"nosuid", "strictatime", "mode=755"}}},
        {{"destination", "/dev/pts"},
         {"type", "devpts"},
         {"source", "devpts"},
         {"options", {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"}}},
        {{"destination", "/dev/mqueue"},
         {"type", "mqueue"},
         {"source", "mqueue"},
         {"options", {"nosuid", "noexec", "nodev"}}},
        {{"destination", "/sys"},
         {"type", "sysfs"},
         {"source", "sysfs"},
         {"options", {"nosuid", "noexec", "nodev", "ro"}}},
        {{"destination", "/etc/localtime"},
         {"type", "bind"},
         {"source", "/etc/localtime"},
         {"options", {"bind", "ro"}}}}},
      {"linux",
       {{"namespaces", namespaces},
        {"devices", devices},
        {"resources",
         {{"devices", allow},
          {"memory",
           {{"limit", config.cgroups.memory_limit}, {"swap", config.cgroups.memory_limit}}},
          {"pids", {{"limit", config.cgroups.pids_limit}}}}},
        // Relative: below runc's own cgroup in every hierarchy.
        {"cgroupsPath", "quorle-bench"},
        {"maskedPaths", config.masked_paths},
        {"readonlyPaths", config.readonly_paths},
        {"seccomp", Seccomp(config.syscall_rules)}}}};
}

// Runs one container through runc in the foreground. `runc run` creates, starts, waits and deletes
// in one command, so this single call covers what create, Run and Destroy do on the other side.
// Returns runc's exit status, which is the program's own when it ran, or -1 when runc could not be
// spawned or was ended by a signal.
int RunRunc(const std::string& bundle, const std::string& state, const std::string& id) {
  std::vector<std::string> args = {"runc", "--root", state, "run", "--bundle", bundle, id};
  // The pointers lead into the strings of `args`, so that vector must stay unchanged until the
  // spawn. The closing null pointer marks the end of the list for posix_spawnp.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "runc", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The first step that fails ends the benchmark with status 1, so times are printed only when all N
// pairs of containers succeeded.
int main(int argc, char** argv) {
  quorle::runtime::Bootstrap();
  // atoi gives 0 for text that is no number, so "abc" ends at the usage message just as "0" and
  // "-5" do. The count is also the divisor of the means, which is why it must be positive.
  int n = argc > 1 ? std::atoi(argv[1]) : 100;
  if (n <= 0) {
    std::fprintf(stderr, "usage: container_bench [N]\n");
    return 2;
  }
  auto scratch = quorle::base::TempDir::Make("quorle-container-bench-", "/tmp");
  if (!scratch) {
    std::fprintf(stderr, "%s\n", scratch.error().Text().c_str());
    return 1;
  }
  const std::string dir = scratch->path();

  const std::string rootfs = dir + "/images/bench/" + std::string(64, 'b');
  fs::create_directories(rootfs + "/opt/driver/bin");
  // One copy of the probe serves both runtimes, which run from the same root directory. The
  // copying stays outside the measured time.
  fs::copy_file(quorle::build::kContainerProbe, rootfs + "/opt/driver/bin/driver");
  quorle::utils::ImageConfig image;
  image.architecture = "amd64";
  image.os = "linux";
  image.config.env = {"PATH=/usr/bin"};
  if (auto err = quorle::utils::WriteImageConfig(image, rootfs + ".json")) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  const std::string bundle = dir + "/bundle";
  const std::string runc_state = dir + "/runc";
  fs::create_directories(bundle);
  // The stream is a temporary: it is flushed and closed at the end of this statement, before runc
  // reads the file. The bundle is written once and reused, with only the ID changing between runs.
  std::ofstream(bundle + "/config.json") << RuncConfig(rootfs).dump(2);

  auto rt = quorle::runtime::NewRuntime(dir + "/storage");
  if (auto err = rt.Init()) {
    std::fprintf(stderr, "init: %s\n", err.Text().c_str());
    return 1;
  }
  quorle::runtime::Process process;
  process.args = {"/opt/driver/bin/driver", "exit", "0"};
  process.no_new_privileges = true;

  // The braces set both sums to zero; a duration left without them would start with an
  // indeterminate value.
  Clock::duration ours{}, runc{};
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto c = rt.ContainerFromRoot(LowerID(), rootfs, process);
    if (!c) {
      std::fprintf(stderr, "container: %s\n", c.error().Text().c_str());
      return 1;
    }
    if (auto err = (*c)->Run()) {
      std::fprintf(stderr, "run: %s\n", err.Text().c_str());
      return 1;
    }
    (*c)->Destroy();
    // This one reading ends our span and begins runc's, so no time falls between the two. Making
    // the ID lies inside both spans.
    auto t1 = Clock::now();
    if (int rc = RunRunc(bundle, runc_state, LowerID()); rc != 0) {
      std::fprintf(stderr, "runc run failed with status %d\n", rc);
      return 1;
    }
    auto t2 = Clock::now();
    ours += t1 - t0;
    runc += t2 - t1;
  }
  // Turns a total into milliseconds per container: 2.5 s over 100 containers is 2500 / 100 =
  // 25.00. In the ratio the count cancels out, and a value below 1 means this runtime was quicker:
  // 10 ms against 25 ms prints 0.40.
  auto ms = [n](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / n;
  };
  std::printf(
      "containers: %d\nquorle: %.2f ms per container\nrunc:   %.2f ms per container\n"
      "ratio quorle/runc: %.2f\n",
      n, ms(ours), ms(runc), ms(ours) / ms(runc));
  return 0;
}
