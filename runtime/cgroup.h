// Cgroups of containers, managed directly through the cgroup file systems.
//
// Every container has a cgroup of its own, named by its ID, below one cgroup that all containers
// share (parent "system", name "quorle" for drivers). The shared cgroup carries the device
// allow-list: every device not on it is denied to the containers' processes (open and mknod
// alike). A container's own cgroup carries its limits: memory (the kernel's OOM killer ends the
// container's processes at the limit, and counts it) and the number of tasks.
//
// Two layouts are handled:
//   - cgroup v1 (also the v1 half of a hybrid layout): one hierarchy per controller. The device
//     list is written to devices.deny ("a") and devices.allow of the shared cgroup in the
//     "devices" hierarchy, which the container joins; its own cgroups are in the "memory" and
//     "pids" hierarchies.
//   - cgroup v2 (unified): devices are filtered by an eBPF program of type
//     BPF_PROG_TYPE_CGROUP_DEVICE attached to the shared cgroup, which governs its descendants
//     too; the memory and pids controllers are enabled down to it, and the container joins its
//     own cgroup below it.
//
// `Cgroups` is safe to use from several threads: each shared cgroup's settings are applied once,
// under a lock, the first time a container asks for it. A `ContainerCgroup` belongs to its
// container.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "errors/error.h"
#include "runtime/container_config.h"

namespace quorle::runtime {

enum class CgroupLayout { V1, V2 };

// The cgroup of one container, made by Cgroups::Create. Removed (every directory of it) when the
// object goes, which must be once no process is left in it: after the container's first process
// has been reaped, since its PID namespace dies with it.
class ContainerCgroup {
 public:
  ContainerCgroup(const ContainerCgroup&) = delete;
  ContainerCgroup& operator=(const ContainerCgroup&) = delete;
  ~ContainerCgroup();

  // Moves `pid` into the container's cgroup (in v1, into each hierarchy's).
  errors::Error Join(pid_t pid) const;
  // How many processes the kernel's OOM killer has ended in the cgroup at its memory limit; 0
  // without a memory controller.
  errors::Result<int64_t> OomKills() const;
  // The memory limit in bytes, 0 for none.
  int64_t memory_limit() const { return memory_limit_; }

 private:
  friend class Cgroups;
  ContainerCgroup() = default;

  // Directories the container's processes join, one per hierarchy.
  std::vector<std::string> joined_;
  // The directories this object made, deepest last; removed in reverse order.
  std::vector<std::string> made_;
  // The directory with the memory controller's counters; empty without one.
  std::string memory_dir_;
  CgroupLayout layout_ = CgroupLayout::V1;
  int64_t memory_limit_ = 0;
};

class Cgroups {
 public:
  // Finds a usable hierarchy below `mount_root` (normally "/sys/fs/cgroup"): the unified
  // hierarchy when `mount_root` is a cgroup2 file system, else the v1 "devices" controller mounted
  // at `mount_root`/devices, with the "memory" and "pids" controllers beside it where mounted.
  // Fails with "no usable cgroup hierarchy at <root>: ..." otherwise.
  static errors::Result<std::unique_ptr<Cgroups>> Open(const std::string& mount_root);

  Cgroups(const Cgroups&) = delete;
  Cgroups& operator=(const Cgroups&) = delete;

  CgroupLayout layout() const { return layout_; }
  // The directory of the hierarchy holding the device settings.
  const std::string& root() const { return root_; }
  // The host directory of a shared cgroup, in the hierarchy holding the device settings.
  std::string Dir(const Cgroup& cgroup) const;
  // Whether a controller ("memory", "pids") can set limits here.
  bool Has(const std::string& controller) const;

  // Creates the shared cgroup if missing and enforces its device allow-list, once per cgroup
  // path; fails when the cgroup asks for a limit whose controller this machine lacks ("no memory
  // controller at /sys/fs/cgroup: a memory limit needs one").
  errors::Error Apply(const Cgroup& cgroup);
  // Makes the cgroup of container `id` below the shared `cgroup` (applied first), with its
  // limits. Fails when it exists, or when a limit cannot be set; nothing is left then.
  errors::Result<std::unique_ptr<ContainerCgroup>> Create(const Cgroup& cgroup,
                                                          const std::string& id);
  // Removes the cgroup of container `id` below the shared `cgroup`, which an earlier daemon left
  // behind (it ended without removing it); whether there was one. Only the container's own
  // cgroup goes: daemons on other storage directories share the parent.
  errors::Result<bool> RemoveLeftover(const Cgroup& cgroup, const std::string& id);

 private:
  Cgroups(CgroupLayout layout, std::string root) : layout_(layout), root_(std::move(root)) {}
  // The directories of the containers' own cgroups below the shared `rel`: one per hierarchy
  // with a controller of limits (v1), or the unified one (v2).
  std::vector<std::string> LimitParents(const std::string& rel) const;
  // v2: makes the controllers of limits available to the children of `rel`.
  errors::Error EnableControllers(const std::string& rel) const;

  const CgroupLayout layout_;
  const std::string root_;
  // v1: the hierarchies of the memory and pids controllers, empty where not mounted.
  std::string memory_root_;
  std::string pids_root_;
  // v2: the controllers the root offers, among memory and pids.
  std::set<std::string> controllers_;
  base::Mutex mu_;  // held through a first Apply, so that a cgroup is set up once
  std::set<std::string> applied_ GUARDED_BY(mu_);  // relative paths whose settings are in force
};

// The eBPF device filter of a v2 cgroup: loads a program allowing exactly `allowed` and attaches
// it to the cgroup directory `dir`, replacing a filter attached before (by an earlier daemon).
errors::Error AttachDeviceFilter(const std::string& dir, const std::vector<Device>& allowed);

}  // namespace quorle::runtime
