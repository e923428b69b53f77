// Cgroups of containers, managed directly through the cgroup file systems.
//
// All driver containers share one cgroup whose only setting is a device allow-list: every device
// not on the list is denied to the container's processes (open and mknod alike). Two layouts are
// handled:
//   - cgroup v1 (also the v1 half of a hybrid layout): the "devices" controller's hierarchy; the
//     list is written to devices.deny ("a") and devices.allow. Only that hierarchy is joined,
//     since no other controller has a setting.
//   - cgroup v2 (unified): devices are filtered by an eBPF program of type
//     BPF_PROG_TYPE_CGROUP_DEVICE attached to the cgroup's directory.
//
// `Cgroups` is safe to use from several threads: each cgroup's settings are applied once, under
// a lock, the first time a container asks for it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "errors/error.h"
#include "runtime/container_config.h"

namespace quorle::runtime {

enum class CgroupLayout { V1, V2 };

class Cgroups {
 public:
  // Finds a usable hierarchy below `mount_root` (normally "/sys/fs/cgroup"): the unified
  // hierarchy when `mount_root` is a cgroup2 file system, else the v1 "devices" controller mounted
  // at `mount_root`/devices. Fails with "no usable cgroup hierarchy at <root>: ..." otherwise.
  static errors::Result<std::unique_ptr<Cgroups>> Open(const std::string& mount_root);

  Cgroups(const Cgroups&) = delete;
  Cgroups& operator=(const Cgroups&) = delete;

  CgroupLayout layout() const { return layout_; }
  // The directory of the hierarchy holding the device settings.
  const std::string& root() const { return root_; }
  // The host directory of a cgroup.
  std::string Dir(const Cgroup& cgroup) const;

  // Creates the cgroup if missing and enforces its device allow-list (once per cgroup path).
  errors::Error Apply(const Cgroup& cgroup);
  // Moves `pid` into the cgroup.
  errors::Error Join(const Cgroup& cgroup, pid_t pid);

 private:
  Cgroups(CgroupLayout layout, std::string root) : layout_(layout), root_(std::move(root)) {}

  const CgroupLayout layout_;
  const std::string root_;
  base::Mutex mu_;  // held through a first Apply, so that a cgroup is set up once
  std::set<std::string> applied_ GUARDED_BY(mu_);  // relative paths whose settings are in force
};

// The eBPF device filter of a v2 cgroup: loads a program allowing exactly `allowed` and attaches
// it to the cgroup directory `dir`, replacing a filter attached before (by an earlier daemon).
errors::Error AttachDeviceFilter(const std::string& dir, const std::vector<Device>& allowed);

}  // namespace quorle::runtime
