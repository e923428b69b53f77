// The configuration record of a container, and the configuration every driver container starts
// from.
//
// A configuration says which namespaces a container gets, which root it pivots into, what is
// mounted there, which device nodes it holds, which cgroup it joins and which limits its process
// gets. `ContainerConfigFactory` returns the configuration of a driver container; callers may
// change their copy (the driver instance appends a bind mount of its private directory).
//
// The record travels to the container's init as JSON (`EncodeInitRequest`), so every field has a
// JSON form. Plain values, safe to copy between threads.
#pragma once

#include <sys/mount.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "errors/error.h"
#include "runtime/process.h"
#include "runtime/seccomp.h"

namespace quorle::runtime {

enum class NamespaceType { NEWNS, NEWUTS, NEWIPC, NEWPID, NEWNET, NEWUSER, NEWCGROUP };

struct Namespace {
  NamespaceType type = NamespaceType::NEWNS;
  // A namespace to join instead of making a new one; joining is not supported, so it must stay
  // empty.
  std::string path;
};

struct Mount {
  std::string source;
  // A path inside the container; created (as a directory, or as a file for a bind mount of a
  // file) when missing.
  std::string destination;
  // The file-system type, or "bind" for a bind mount.
  std::string device;
  unsigned long flags = 0;  // MS_* flags
  std::string data;
};

struct Device {
  char type = 'c';  // 'c' or 'b'
  std::string path;
  int64_t major = 0;
  int64_t minor = 0;
  std::string permissions = "rwm";  // any of r, w, m
  uint32_t file_mode = 0666;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// The cgroup every container of a kind shares, and the limits of each container's own cgroup,
// which is made below it and named by the container's ID (cgroup.h).
struct Cgroup {
  std::string name;
  std::string parent;
  // An explicit path relative to the hierarchy's root; empty means parent/name.
  std::string path;
  // The devices the container's processes may use; everything else is denied.
  std::vector<Device> allowed_devices;
  // Limits of each container's own cgroup, in bytes and tasks; 0 sets none.
  int64_t memory_limit = 0;
  int64_t pids_limit = 0;

  // The cgroup's path relative to the hierarchy's root.
  std::string RelativePath() const;
};

struct Config {
  std::vector<Namespace> namespaces;
  std::string hostname;
  // The host path of the container's root file system.
  std::string rootfs;
  bool readonly_rootfs = false;
  Cgroup cgroups;
  std::vector<Device> devices;
  std::vector<std::string> masked_paths;
  std::vector<std::string> readonly_paths;
  std::vector<Mount> mounts;
  std::vector<Rlimit> rlimits;
  // System calls the program may not make (seccomp.h); none refused when empty.
  std::vector<SyscallRule> syscall_rules;
};

// The limits of a driver container unless its maker sets others.
inline constexpr int64_t DefaultDriverMemory = int64_t{2} << 30;
inline constexpr int64_t DefaultDriverPids = 256;

// Builds the configuration of a new container from its ID. Each call returns a fresh record.
using ConfigFactory = std::function<Config(const std::string& id)>;

// The configuration of a driver container named `id`: new mount, UTS, IPC, PID and network
// namespaces (the network one holds only loopback), host name `id`, a read-only root entered by
// pivoting, proc, /dev as tmpfs, devpts, mqueue, read-only sysfs and the host's /etc/localtime,
// six device nodes (null, zero, full, tty, urandom, random) also forming the cgroup's device
// allow-list, /proc/kcore and /sys/firmware masked, four /proc paths read-only, RLIMIT_NOFILE
// 1025, a cgroup of its own limited to DefaultDriverMemory and DefaultDriverPids, the system
// calls of DriverSyscallRules refused, and no capabilities.
//
// A driver reads what it is sent and answers on its socket: it writes only to the private
// directory its maker binds in (the driver instance's /tmp), the other mounts' own places (/dev
// is a tmpfs of its own) and nothing of its image, and it reaches no network but its own
// loopback.
Config ContainerConfigFactory(const std::string& id);

// The paths a driver container mounts something on: created in an image's root file system when
// it is installed, so that starting a container never writes into the installed image.
// Directories end with "/".
const std::vector<std::string>& DriverMountPoints();

// What the container's init receives: the configuration and the process to become.
struct InitRequest {
  Config config;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string user;
  std::vector<std::string> additional_groups;
  std::string cwd;
  bool no_new_privileges = false;
  std::vector<Rlimit> rlimits;
};

nlohmann::json EncodeInitRequest(const InitRequest& req);
errors::Result<InitRequest> DecodeInitRequest(const nlohmann::json& doc);

// Checks that a configuration asks only for what this runtime implements, with a clear error
// otherwise (for example "namespace path is not supported: /proc/1/ns/net").
errors::Error ValidateConfig(const Config& config);

// The clone(2) flag of a namespace type.
int CloneFlag(NamespaceType type);

}  // namespace quorle::runtime
