// LinuxContainer: one container of a ContainerFactory and its first process.
//
// A container is created with its state directory and cgroup ready and no process. Start runs
// the process: the runtime clones a child into new namespaces, which executes the daemon's own
// executable ("/proc/self/exe init", see container_init.h); the runtime joins it to the cgroup,
// hands it the configuration and returns once the program has been executed, or with the init's
// error. The first process is tracked through a pidfd; the factory's reaper collects it when it
// ends, so Status turns to stopped without anybody waiting.
//
// Start runs once. All other operations are safe from any thread, also while Start runs.
// Destroying the object while the process runs leaves the process alone: its state directory
// is removed when it has ended (or when the factory goes away, which kills it).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "errors/error.h"
#include "runtime/cgroup.h"
#include "runtime/container_config.h"
#include "runtime/container_state.h"
#include "runtime/factory.h"
#include "runtime/process.h"

namespace quorle::runtime {

inline const errors::Kind ErrContainerNotRunning = errors::NewKind("container %s is not running");
inline const errors::Kind ErrContainerStarted = errors::NewKind("container %s was started already");
inline const errors::Kind ErrContainerDestroyed = errors::NewKind("container %s is destroyed");
inline const errors::Kind ErrUnsupportedProcess =
    errors::NewKind("process setting %s is not supported");
inline const errors::Kind ErrStartContainer = errors::NewKind("start container %s");

class LinuxContainer {
 public:
  LinuxContainer(const LinuxContainer&) = delete;
  LinuxContainer& operator=(const LinuxContainer&) = delete;
  ~LinuxContainer();

  const std::string& ID() const { return id_; }
  const runtime::Config& Config() const { return config_; }

  // Starts `process` as the container's first process; see the class comment. On failure the
  // init (if it was started) has been killed and reaped; the container stays created.
  errors::Error Start(const Process& process);
  // Blocks until the first process has ended.
  errors::Error Wait();
  // Sends `sig` to the first process.
  errors::Error Signal(int sig);
  errors::Result<runtime::Status> Status();
  errors::Result<runtime::State> State();
  // The host PIDs of the processes in the container's PID namespace, in increasing order; empty
  // once the first process has ended.
  errors::Result<std::vector<pid_t>> Processes();
  // Kills the process if it runs, waits for it and removes the state directory. Repeating it
  // is harmless.
  errors::Error Destroy();

  // How the first process ended (see ProcessHandle::ExitInfo); meaningful after Wait.
  siginfo_t ExitInfo();
  // How many of the container's processes the kernel ended at its memory limit (cgroup.h); 0
  // once the container is destroyed.
  errors::Result<int64_t> OomKills();

 private:
  friend class ContainerFactory;
  LinuxContainer(std::shared_ptr<ContainerFactory> factory, StateDir dir,
                 std::shared_ptr<ContainerCgroup> cgroup, runtime::Config config,
                 runtime::State state)
      : factory_(std::move(factory)),
        id_(state.id),
        dir_(std::move(dir)),
        config_(std::move(config)),
        state_(std::move(state)),
        cgroup_(std::move(cgroup)) {}

  errors::Error StartLocked(const Process& process) REQUIRES(start_mu_);
  std::shared_ptr<ProcessHandle> handle() EXCLUDES(mu_);

  const std::shared_ptr<ContainerFactory> factory_;
  const std::string id_;
  const StateDir dir_;
  const runtime::Config config_;

  base::Mutex start_mu_ ACQUIRED_BEFORE(mu_);  // serialises Start and Destroy
  base::Mutex mu_;
  runtime::State state_ GUARDED_BY(mu_);
  std::shared_ptr<ProcessHandle> process_ GUARDED_BY(mu_);  // null until started
  // The container's own cgroup; it goes, and is removed, with the last process of the container
  // or with Destroy.
  std::shared_ptr<ContainerCgroup> cgroup_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool destroyed_ GUARDED_BY(mu_) = false;
  // The PID namespace of the first process.
  dev_t pid_ns_dev_ GUARDED_BY(mu_) = 0;
  ino_t pid_ns_ino_ GUARDED_BY(mu_) = 0;
};

}  // namespace quorle::runtime
