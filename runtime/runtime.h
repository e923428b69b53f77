// Runtime: the driver runtime of the daemon, tying the image storage to the containers that run
// drivers.
//
// The daemon makes one Runtime at start-up on its storage directory (NewRuntime, then Init) and
// keeps it for the life of the process. Containers are made from installed images; their state
// lives in `{root}/containers/{id}/`. Every container's first process is the daemon's own
// executable started again as "/proc/self/exe init", so every program that makes containers
// must call Bootstrap (bootstrap.h) first thing in main.
//
// The Runtime holds no lock: after Init, Container may be called from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "runtime/container.h"
#include "runtime/container_config.h"
#include "runtime/driver_image.h"
#include "runtime/factory.h"
#include "runtime/process.h"
#include "runtime/storage.h"

namespace quorle::runtime {

class Runtime {
 public:
  // Builds the configuration of a container when the caller gives no factory.
  ConfigFactory container_config_factory;
  // The storage root directory.
  std::string root;
  // Where the cgroup file systems are mounted (a cgroup2 mount, or the v1 controllers below it).
  std::string cgroup_root = "/sys/fs/cgroup";

  // Creates the container factory: the state directory `{root}/containers` (0700, parents
  // included) and the shared cgroup of container_config_factory's configuration with its device
  // list. Fails with the first error, for example when no cgroup hierarchy is usable or the
  // configuration asks for a limit whose controller is missing. Called once, before any
  // container is made.
  errors::Error Init();

  // Deletes what an earlier daemon on this storage left behind when it ended without cleaning up
  // (killed, or crashed): every entry of `{root}/tmp` (instances' private directories, install
  // staging) and of `{root}/containers` (container state), and the cgroups of those containers
  // (below the shared cgroup of container_config_factory's configuration; other daemons' are
  // left alone). Installed images stay.
  // Returns how many entries went, or the first error met (the others are still tried). Call it
  // only while holding the storage lock (storage_lock.h), after Init and before any container is
  // made.
  errors::Result<int> RemoveLeftovers();

  // A new container `id` running `process` in the installed `image`: ContainerFromRoot on the
  // image's root file system. "driver not installed" and "dirty driver storage" come back
  // unchanged, with nothing made.
  errors::Result<std::unique_ptr<runtime::Container>> Container(
      const std::string& id, const DriverImage& image, const Process& process,
      const ConfigFactory& factory = nullptr);

  // A new container `id` whose root is the root file system at `rootfs`, with the image
  // configuration read from `rootfs` + ".json", running `process`. The configuration comes from
  // `factory`, or from container_config_factory when it is empty. The configuration file's error,
  // and the factory's (an ID in use, an invalid ID, an unusable configuration), are returned
  // unchanged, and nothing is left behind.
  errors::Result<std::unique_ptr<runtime::Container>> ContainerFromRoot(
      const std::string& id, const std::string& rootfs, const Process& process,
      const ConfigFactory& factory = nullptr);

  // The image storage's operations, unchanged (storage.h).
  errors::Error InstallDriver(const DriverImage& image, bool update) {
    return s_.Install(image, update);
  }
  errors::Error RemoveDriver(const DriverImage& image) { return s_.Remove(image); }
  // The root file system of an installed image.
  errors::Result<std::string> RootFS(const DriverImage& image) const { return s_.RootFS(image); }

  // The factory made by Init (null before it).
  const std::shared_ptr<ContainerFactory>& factory() const { return f_; }

 private:
  friend Runtime NewRuntime(std::string root);

  Storage s_{""};  // on root + "/images", set by NewRuntime
  std::shared_ptr<ContainerFactory> f_;
};

// A runtime on the storage root `root`, with its image storage and ContainerConfigFactory; touches
// no file.
Runtime NewRuntime(std::string root);

}  // namespace quorle::runtime
