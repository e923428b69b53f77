/*
 * Creates containers on disk and in the cgroup hierarchy, and collects their first processes as
 * they end. A process handed to Reaper::Watch sits in a map keyed by pidfd; the reaper thread
 * sleeps in epoll, reaps whichever pidfd becomes readable, drops it from the map and marks its
 * handle, which wakes waiters and runs the exit callback. The map is guarded by the reaper's mutex
 * and the exit state by each handle's own. Neither is held while a callback runs.
 */
#include "runtime/factory.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "runtime/container_state.h"
#include "runtime/linux_container.h"

namespace quorle::runtime {

errors::Error ProcessHandle::Signal(int sig) const {
  if (syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0) {
    // sigabbrev_np returns null for a number it does not know, shown as "?"; SIGKILL gives "KILL".
    return errors::Error::Errno(errno,
                                format::Sprintf("send signal %s to process %d",
                                                std::string(sigabbrev_np(sig) ?: "?"), pid_));
  }
  return {};
}

void ProcessHandle::Wait() {
  base::MutexLock lock(mu_);
  lock.Wait(cv_, [this]() REQUIRES(mu_) { return exited_; });
}

bool ProcessHandle::Exited() {
  base::MutexLock lock(mu_);
  return exited_;
}

siginfo_t ProcessHandle::ExitInfo() {
  base::MutexLock lock(mu_);
  return info_;
}

void ProcessHandle::OnExit(std::function<void()> fn) {
  {
    base::MutexLock lock(mu_);
    // Checking and storing under one lock means an exit cannot slip in between: either MarkExited
    // finds the callback, or it is run here, on the caller's thread.
    if (!exited_) {
      on_exit_ = std::move(fn);
      return;
    }
  }
  fn();
}

void ProcessHandle::MarkExited(const siginfo_t& info) {
  std::function<void()> fn;
  {
    base::MutexLock lock(mu_);
    exited_ = true;
    info_ = info;
    fn = std::move(on_exit_);
  }
  // The state is complete and the lock released by now, so the callback may itself call Exited or
  // ExitInfo without deadlock.
  cv_.notify_all();
  if (fn) fn();
}

errors::Result<std::unique_ptr<Reaper>> Reaper::New() {
  base::UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return errors::Fail(errors::Error::Errno(errno, "epoll_create1"));
  base::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return errors::Fail(errors::Error::Errno(errno, "eventfd"));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake.get();
  if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) {
    return errors::Fail(errors::Error::Errno(errno, "epoll_ctl"));
  }
  return std::unique_ptr<Reaper>(new Reaper(std::move(epoll), std::move(wake)));
}

Reaper::Reaper(base::UniqueFd epoll, base::UniqueFd wake)
    : epoll_(std::move(epoll)), wake_(std::move(wake)) {
  thread_ = std::thread([this] { Loop(); });
}

Reaper::~Reaper() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_.get(), &one, sizeof(one));
  // Once the thread has been joined, nothing else waits on these pidfds, so the blocking waits
  // below cannot lose an exit to it.
  thread_.join();
  std::map<int, std::shared_ptr<ProcessHandle>> left;
  {
    base::MutexLock lock(mu_);
    left.swap(watched_);
  }
  for (auto& [fd, handle] : left) {
    handle->Signal(SIGKILL);
    siginfo_t info{};
    while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
    handle->MarkExited(info);
  }
}

errors::Error Reaper::Watch(std::shared_ptr<ProcessHandle> handle) {
  int fd = handle->pidfd();
  {
    base::MutexLock lock(mu_);
    // Entered before epoll knows the pidfd: a process that has already ended is reported at once,
    // and Reap ignores a pidfd missing from the map.
    watched_[fd] = std::move(handle);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    // Saved first, because taking the lock may overwrite errno.
    int err = errno;
    base::MutexLock lock(mu_);
    watched_.erase(fd);
    return errors::Error::Errno(err, "watch process");
  }
  return {};
}

void Reaper::Reap(int pidfd, bool block) {
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                WEXITED | (block ? 0 : WNOHANG));
  } while (rc != 0 && errno == EINTR);
  // With WNOHANG, waitid also returns 0 for a running process and leaves si_pid at 0. Other
  // failures go on to remove the entry, since epoll would otherwise keep reporting the pidfd.
  if (rc == 0 && info.si_pid == 0) return;  // not ended yet
  std::shared_ptr<ProcessHandle> handle;
  {
    base::MutexLock lock(mu_);
    auto it = watched_.find(pidfd);
    if (it == watched_.end()) return;
    handle = std::move(it->second);
    watched_.erase(it);
    // The local handle still keeps the pidfd open, so its number cannot have been reused for
    // another process.
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, pidfd, nullptr);
  }
  handle->MarkExited(info);
  reaped_.notify_all();
}

void Reaper::KillAll(std::chrono::nanoseconds grace) {
  base::MutexLock lock(mu_);
  auto none_left = [this]() REQUIRES(mu_) { return watched_.empty(); };
  if (lock.WaitFor(reaped_, grace, none_left)) return;
  for (const auto& [fd, handle] : watched_) handle->Signal(SIGKILL);
  // Waiting releases the mutex, which the reaper thread needs to take entries out of the map.
  lock.Wait(reaped_, none_left);
}

void Reaper::Loop() {
  std::vector<epoll_event> events(64);
  for (;;) {
    int n = epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      // Events left in this batch are dropped; the destructor deals with whatever is still in the
      // map.
      if (fd == wake_.get()) return;
      Reap(fd, false);
    }
  }
}

errors::Result<std::shared_ptr<ContainerFactory>> ContainerFactory::New(FactoryOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(options.state_root, ec);
  if (ec) {
    return errors::Fail(
        errors::Error::Errno(ec.value(), "create state directory " + options.state_root));
  }
  // Applied to an existing directory too, and independent of the umask.
  std::filesystem::permissions(options.state_root, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return errors::Fail(errors::Error::Errno(ec.value(), "chmod " + options.state_root));
  auto cgroups = Cgroups::Open(options.cgroup_root);
  if (!cgroups) return errors::Fail(cgroups.error());
  auto reaper = Reaper::New();
  if (!reaper) return errors::Fail(reaper.error());
  return std::shared_ptr<ContainerFactory>(
      new ContainerFactory(std::move(options.state_root), std::move(*cgroups), std::move(*reaper)));
}

errors::Result<std::unique_ptr<LinuxContainer>> ContainerFactory::Create(const std::string& id,
                                                                         Config config) {
  if (auto err = ValidateContainerID(id)) return errors::Fail(err);
  if (auto err = ValidateConfig(config)) return errors::Fail(err);
  if (auto err = cgroups_->Apply(config.cgroups)) return errors::Fail(err);
  auto dir = StateDir::Create(state_root_, id);
  if (!dir) return errors::Fail(dir.error());
  State state{id, 0, std::chrono::system_clock::now()};
  // From here on a failure must remove the state directory, or the ID would stay in use.
  if (auto err = dir->Save(state)) {
    dir->Remove();
    return errors::Fail(err);
  }
  // The last step that reports failure, so no later error path has to undo the cgroup.
  auto cgroup = cgroups_->Create(config.cgroups, id);
  if (!cgroup) {
    dir->Remove();
    return errors::Fail(cgroup.error());
  }
  return std::unique_ptr<LinuxContainer>(new LinuxContainer(
      shared_from_this(), std::move(*dir), std::move(*cgroup), std::move(config), state));
}

}  // namespace quorle::runtime
