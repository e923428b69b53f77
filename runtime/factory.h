// ContainerFactory: makes Linux containers, keeps their state on disk and reaps their processes.
//
// The factory owns what every container shares: the state directory (one subdirectory per
// container), the cgroup hierarchy, the spawner thread that clones every container's first
// process (so that it dies with the daemon, see spawner.h), and a reaper thread that waits for
// the first process of every started container through its pidfd, so that no exited process
// stays a zombie whether or not anybody calls Wait. Containers keep the factory alive (shared
// ownership); when the last owner lets go, processes still running are killed and reaped.
//
// Safe to use from several threads.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "errors/error.h"
#include "runtime/cgroup.h"
#include "runtime/container_config.h"
#include "runtime/spawner.h"

namespace quorle::runtime {

class LinuxContainer;

// A started process, watched through its pidfd. The pidfd stays open while the handle lives,
// so signals sent through it reach this process or fail, never a later process with the same
// PID.
class ProcessHandle {
 public:
  ProcessHandle(pid_t pid, base::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }

  // Sends `sig` through the pidfd; fails with ESRCH once the process has ended.
  errors::Error Signal(int sig) const;
  // Blocks until the reaper has collected the process.
  void Wait();
  bool Exited();
  // The exit information (si_code CLD_EXITED with si_status the exit status, or CLD_KILLED with
  // the signal); meaningful once Exited.
  siginfo_t ExitInfo();
  // Runs `fn` once the process has been reaped (at once if it has been already). Replaces an
  // earlier callback.
  void OnExit(std::function<void()> fn);

 private:
  friend class Reaper;
  void MarkExited(const siginfo_t& info);

  const pid_t pid_;
  const base::UniqueFd pidfd_;
  base::Mutex mu_;
  std::condition_variable cv_;  // signalled when exited_ turns true
  bool exited_ GUARDED_BY(mu_) = false;
  siginfo_t info_ GUARDED_BY(mu_){};
  std::function<void()> on_exit_ GUARDED_BY(mu_);
};

// One thread waiting on the pidfds of all started processes (epoll), reaping each as it ends.
class Reaper {
 public:
  static errors::Result<std::unique_ptr<Reaper>> New();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  // Kills and reaps every process still watched, then stops the thread.
  ~Reaper();

  errors::Error Watch(std::shared_ptr<ProcessHandle> handle);
  // Waits up to `grace` for every watched process to end, then kills those left and waits until
  // they have been reaped.
  void KillAll(std::chrono::nanoseconds grace);

 private:
  Reaper(base::UniqueFd epoll, base::UniqueFd wake);
  void Loop();
  void Reap(int pidfd, bool block);

  base::UniqueFd epoll_;
  base::UniqueFd wake_;  // eventfd: ends the loop
  base::Mutex mu_;
  std::condition_variable reaped_;  // signalled when watched_ shrinks
  std::map<int, std::shared_ptr<ProcessHandle>> watched_ GUARDED_BY(mu_);  // by pidfd
  std::thread thread_;
};

struct FactoryOptions {
  // The directory holding one state directory per container; created 0700 when missing.
  std::string state_root;
  // Where the cgroup file systems are mounted.
  std::string cgroup_root = "/sys/fs/cgroup";
};

class ContainerFactory : public std::enable_shared_from_this<ContainerFactory> {
 public:
  // Creates the state directory, finds the cgroup hierarchy and starts the reaper. Fails with
  // the first of these that fails.
  static errors::Result<std::shared_ptr<ContainerFactory>> New(FactoryOptions options);

  // A new container named `id` with `config`: validates both, creates the state directory
  // (refusing an ID in use), makes sure the shared cgroup exists with its device list and makes
  // the container's own cgroup with its limits. Nothing remains when it fails.
  errors::Result<std::unique_ptr<LinuxContainer>> Create(const std::string& id, Config config);

  // For shutdown: waits up to `grace` for the first processes of all containers to end, then
  // kills those still running (SIGKILL) and returns once they are reaped. A driver that is the
  // init of its PID namespace ignores signals it has no handler for, so SIGTERM alone may not
  // end it.
  void KillAll(std::chrono::nanoseconds grace) { reaper_->KillAll(grace); }

  const std::string& state_root() const { return state_root_; }
  Cgroups& cgroups() { return *cgroups_; }
  Reaper& reaper() { return *reaper_; }
  Spawner& spawner() { return spawner_; }

 private:
  ContainerFactory(std::string state_root, std::unique_ptr<Cgroups> cgroups,
                   std::unique_ptr<Reaper> reaper)
      : state_root_(std::move(state_root)),
        cgroups_(std::move(cgroups)),
        reaper_(std::move(reaper)) {}

  const std::string state_root_;
  const std::unique_ptr<Cgroups> cgroups_;
  const std::unique_ptr<Reaper> reaper_;
  // Declared last, so ended first: its children get their parent-death SIGKILL, and the reaper,
  // still there, collects them.
  Spawner spawner_;
};

}  // namespace quorle::runtime
