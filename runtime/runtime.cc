/*
 * Turns installed driver images into containers and clears what an earlier run left under the root
 * directory. NewRuntime only fills in settings; Init must succeed before containers can be made,
 * as it sets the factory f_. Container finds the installed root and passes it to
 * ContainerFromRoot, which combines a configuration, the root and the image's own settings.
 */
#include "runtime/runtime.h"

#include <filesystem>

#include "utils/image_config.h"

namespace quorle::runtime {

inline const errors::Kind ErrRuntimeNotInitialized =
    errors::NewKind("container runtime not initialised");

Runtime NewRuntime(std::string root) {
  Runtime r;
  r.container_config_factory = runtime::ContainerConfigFactory;
  r.root = std::move(root);
  r.s_ = Storage(r.root, DriverMountPoints());
  return r;
}

errors::Error Runtime::Init() {
  auto f = ContainerFactory::New({root + "/containers", cgroup_root});
  if (!f) return f.error();
  // The shared cgroup is set up now, so an unusable hierarchy shows at start-up rather than at
  // the first container.
  if (container_config_factory) {
    // "init" only satisfies the factory's need for an id; just the cgroup settings are used.
    if (auto err = (*f)->cgroups().Apply(container_config_factory("init").cgroups)) return err;
  }
  // Set last, so a failed first Init leaves the runtime uninitialised.
  f_ = std::move(*f);
  return {};
}

// Deletes every entry, so it must run before containers are created, and after Init so that
// cgroups are handled. A container with a cgroup and a directory counts as 2.
errors::Result<int> Runtime::RemoveLeftovers() {
  namespace fs = std::filesystem;
  int removed = 0;
  errors::Error first;
  // Keeps the first error while the cleanup continues.
  auto fail = [&](errors::Error err) {
    if (!first) first = std::move(err);
  };
  for (const std::string& dir : {root + "/tmp", root + "/containers"}) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // A missing directory just means there is nothing to clean.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      fail(errors::Error::Errno(ec.value(), "read directory " + dir));
      continue;
    }
    for (; !ec && it != end; it.increment(ec)) {
      // A container's state names its cgroup, which goes first: the drivers of a daemon that was
      // killed end with it, so nothing is left in it.
      if (dir.ends_with("/containers") && f_ && container_config_factory) {
        auto cgroup = f_->cgroups().RemoveLeftover(container_config_factory("init").cgroups,
                                                   it->path().filename().string());
        if (!cgroup) fail(cgroup.error());
        if (cgroup && *cgroup) ++removed;
      }
      std::error_code rm;
      fs::remove_all(it->path(), rm);
      if (rm) {
        fail(errors::Error::Errno(rm.value(), "remove " + it->path().string()));
      } else {
        ++removed;
      }
    }
  }
  if (first) return errors::Fail(first);
  return removed;
}

errors::Result<std::unique_ptr<runtime::Container>> Runtime::Container(
    const std::string& id, const DriverImage& image, const Process& process,
    const ConfigFactory& factory) {
  if (!f_) return errors::Fail(ErrRuntimeNotInitialized.New());
  auto rootfs = s_.RootFS(image);
  if (!rootfs) return errors::Fail(rootfs.error());
  return ContainerFromRoot(id, *rootfs, process, factory);
}

errors::Result<std::unique_ptr<runtime::Container>> Runtime::ContainerFromRoot(
    const std::string& id, const std::string& rootfs, const Process& process,
    const ConfigFactory& factory) {
  if (!f_) return errors::Fail(ErrRuntimeNotInitialized.New());
  const ConfigFactory& make = factory ? factory : container_config_factory;
  runtime::Config config = make(id);
  // Replaces any root the factory chose.
  config.rootfs = rootfs;
  // Read before Create, so an unreadable configuration creates no container.
  auto image = utils::ReadImageConfig(rootfs + ".json");
  if (!image) return errors::Fail(image.error());
  auto lib = f_->Create(id, std::move(config));
  if (!lib) return errors::Fail(lib.error());
  return std::make_unique<runtime::Container>(std::move(*lib), process, std::move(*image));
}

}  // namespace quorle::runtime
