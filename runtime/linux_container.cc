#include "runtime/linux_container.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "base/unique_fd.h"
#include "base/write_all.h"
#include "runtime/container_init.h"

namespace quorle::runtime {
namespace {

using errors::Error;

// What the cloned child needs, prepared beforehand: between clone and exec the child is a copy
// of a process that may have other threads, so it may only make plain system calls (no memory
// allocation, no locks).
struct ChildPlan {
  // Pairs (source, target): dup2(source, target). Sources are all above every target.
  std::vector<std::pair<int, int>> dups;
  int sock = -1;  // the child's end of the hand-off socket, for reporting an exec failure
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

[[noreturn]] void RunChild(const ChildPlan& plan) {
  for (const auto& [from, to] : plan.dups) {
    if (dup2(from, to) < 0) _exit(126);
  }
  syscall(SYS_execve, "/proc/self/exe", plan.argv, plan.envp);
  // Tell the parent why: "exec /proc/self/exe: errno N" (no formatting library here).
  char msg[64] = "exec /proc/self/exe: errno ";
  size_t len = strlen(msg);
  int e = errno;
  char digits[12];
  int nd = 0;
  do {
    digits[nd++] = static_cast<char>('0' + e % 10);
    e /= 10;
  } while (e > 0 && nd < 11);
  while (nd > 0) msg[len++] = digits[--nd];
  [[maybe_unused]] auto n = write(plan.sock, msg, len);
  _exit(127);
}

// Duplicates `fd` (or /dev/null for -1) to a close-on-exec descriptor at or above `lowest`.
errors::Result<base::UniqueFd> DupAbove(int fd, int lowest) {
  base::UniqueFd null;
  if (fd < 0) {
    null.Reset(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) return errors::Fail(Error::Errno(errno, "open /dev/null"));
    fd = null.get();
  }
  base::UniqueFd dup(fcntl(fd, F_DUPFD_CLOEXEC, lowest));
  if (!dup) return errors::Fail(Error::Errno(errno, "dup descriptor " + std::to_string(fd)));
  return dup;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

LinuxContainer::~LinuxContainer() {
  std::shared_ptr<ProcessHandle> proc;
  std::shared_ptr<ContainerCgroup> cgroup;
  {
    base::MutexLock lock(mu_);
    if (destroyed_) return;
    proc = process_;
    cgroup = std::move(cgroup_);
  }
  if (proc) {
    // The process outlives this object; its state and cgroup go when it ends.
    StateDir dir = dir_;
    // The cgroup first: a state directory is what names a leftover cgroup.
    proc->OnExit([dir, cgroup = std::move(cgroup)]() mutable {
      cgroup.reset();
      dir.Remove();
    });
  } else {
    cgroup.reset();
    dir_.Remove();
  }
}

std::shared_ptr<ProcessHandle> LinuxContainer::handle() {
  base::MutexLock lock(mu_);
  return process_;
}

errors::Error LinuxContainer::Start(const Process& process) {
  base::MutexLock start(start_mu_);
  {
    base::MutexLock lock(mu_);
    if (destroyed_) return ErrContainerDestroyed.New(id_);
    if (started_) return ErrContainerStarted.New(id_);
  }
  if (process.args.empty()) return ErrUnsupportedProcess.New("Args (empty)");
  if (!process.capabilities.empty()) return ErrUnsupportedProcess.New("Capabilities");
  if (!process.apparmor_profile.empty()) return ErrUnsupportedProcess.New("AppArmorProfile");
  if (!process.label.empty()) return ErrUnsupportedProcess.New("Label");
  if (process.console_socket >= 0) return ErrUnsupportedProcess.New("ConsoleSocket");
  return StartLocked(process);
}

errors::Error LinuxContainer::StartLocked(const Process& process) {
  InitRequest req{config_,
                  process.args,
                  process.env,
                  process.user,
                  process.additional_groups,
                  process.cwd,
                  process.no_new_privileges,
                  process.rlimits};
  std::string body = EncodeInitRequest(req).dump();
  uint32_t size = static_cast<uint32_t>(body.size());
  std::string payload{static_cast<char>(size & 0xff), static_cast<char>((size >> 8) & 0xff),
                      static_cast<char>((size >> 16) & 0xff), static_cast<char>(size >> 24)};
  payload += body;

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Error::Errno(errno, "socketpair");
  }
  base::UniqueFd parent_sock(pair[0]);
  base::UniqueFd child_sock(pair[1]);

  // Descriptor layout of the init: 0-2 the standard streams, 3.. the extra files, then the
  // socket. Sources are first moved above all of these so no dup2 overwrites a later source.
  const int n_extra = static_cast<int>(process.extra_files.size());
  const int sock_target = 3 + n_extra;
  const int lowest = sock_target + 1;
  std::vector<base::UniqueFd> keep;
  ChildPlan plan;
  std::vector<int> sources = {process.stdin_fd, process.stdout_fd, process.stderr_fd};
  sources.insert(sources.end(), process.extra_files.begin(), process.extra_files.end());
  for (size_t i = 0; i < sources.size(); ++i) {
    if (i >= 3 && sources[i] < 0) return ErrUnsupportedProcess.New("ExtraFiles (invalid fd)");
    auto dup = DupAbove(sources[i], lowest);
    if (!dup) return dup.error();
    plan.dups.emplace_back(dup->get(), static_cast<int>(i));
    keep.push_back(std::move(*dup));
  }
  auto sock_dup = DupAbove(child_sock.get(), lowest);
  if (!sock_dup) return sock_dup.error();
  plan.dups.emplace_back(sock_dup->get(), sock_target);
  plan.sock = sock_dup->get();
  keep.push_back(std::move(*sock_dup));

  std::string fd_env = std::string(kInitFdEnv) + "=" + std::to_string(sock_target);
  const char* argv[] = {"/proc/self/exe", "init", nullptr};
  // The init checks its parent against this PID through /proc; /proc may belong to another PID
  // namespace than this process (unshare without a new /proc), so the PID is read there too.
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self", ec).string();
  if (ec) return Error::Errno(ec.value(), "read /proc/self");
  std::string parent_env = std::string(kInitParentEnv) + "=" + self;
  const char* envp[] = {fd_env.c_str(), parent_env.c_str(), nullptr};
  plan.argv = const_cast<char* const*>(argv);
  plan.envp = const_cast<char* const*>(envp);

  uint64_t flags = CLONE_PIDFD;
  for (const auto& ns : config_.namespaces) flags |= static_cast<uint64_t>(CloneFlag(ns.type));
  int pidfd = -1;
  clone_args args{};
  args.flags = flags;
  args.pidfd = reinterpret_cast<uint64_t>(&pidfd);
  args.exit_signal = SIGCHLD;
  long pid = -1;
  int clone_errno = 0;
  // The init's parent is the spawner's thread, which outlives this one (see spawner.h).
  factory_->spawner().Run([&] {
    pid = syscall(SYS_clone3, &args, sizeof(args));
    if (pid == 0) RunChild(plan);
    clone_errno = errno;
  });
  if (pid < 0) return Error::Errno(clone_errno, "clone");

  keep.clear();
  child_sock.Reset();
  auto proc = std::make_shared<ProcessHandle>(static_cast<pid_t>(pid), base::UniqueFd(pidfd));
  // Until the program runs, any failure must end the init and collect it.
  auto fail = [&](Error err) {
    proc->Signal(SIGKILL);
    proc->Wait();
    return err;
  };
  if (auto err = factory_->reaper().Watch(proc)) {
    proc->Signal(SIGKILL);
    siginfo_t info;
    waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
    return err;
  }
  // The init waits for its request, so it is alive here and the PID is still its own.
  struct stat ns {};
  if (stat(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), &ns) != 0) {
    return fail(Error::Errno(errno, "read the pid namespace of the init"));
  }
  std::shared_ptr<ContainerCgroup> cgroup;
  {
    base::MutexLock lock(mu_);
    cgroup = cgroup_;
  }
  if (auto err = cgroup->Join(static_cast<pid_t>(pid))) return fail(err);
  if (auto err = base::SendAll(parent_sock.get(), payload, "init request")) return fail(err);
  std::string answer = ReadAll(parent_sock.get());
  if (answer.empty()) {
    return fail(Error::Plain("container init ended before starting the program"));
  }
  if (answer[0] != kExecMarker) return fail(Error::Plain(answer));
  if (answer.size() > 1) return fail(Error::Plain(answer.substr(1)));

  runtime::State state;
  {
    base::MutexLock lock(mu_);
    started_ = true;
    process_ = proc;
    pid_ns_dev_ = ns.st_dev;
    pid_ns_ino_ = ns.st_ino;
    state_.init_process_pid = static_cast<pid_t>(pid);
    state = state_;
  }
  // The state file is a record for people and tools; the container runs whether it is
  // rewritten or not, so a failure here does not undo the start.
  dir_.Save(state);
  return {};
}

errors::Error LinuxContainer::Wait() {
  auto proc = handle();
  if (!proc) return ErrContainerNotRunning.New(id_);
  proc->Wait();
  return {};
}

errors::Error LinuxContainer::Signal(int sig) {
  auto proc = handle();
  if (!proc) return ErrContainerNotRunning.New(id_);
  return proc->Signal(sig);
}

errors::Result<runtime::Status> LinuxContainer::Status() {
  auto proc = handle();
  base::MutexLock lock(mu_);
  if (destroyed_) return runtime::Status::Stopped;
  if (!proc) return runtime::Status::Created;
  return proc->Exited() ? runtime::Status::Stopped : runtime::Status::Running;
}

errors::Result<runtime::State> LinuxContainer::State() {
  base::MutexLock lock(mu_);
  if (destroyed_) return errors::Fail(ErrContainerDestroyed.New(id_));
  return state_;
}

errors::Result<std::vector<pid_t>> LinuxContainer::Processes() {
  auto proc = handle();
  dev_t dev;
  ino_t ino;
  {
    base::MutexLock lock(mu_);
    dev = pid_ns_dev_;
    ino = pid_ns_ino_;
  }
  std::vector<pid_t> pids;
  // Once the first process has ended the namespace is gone, and its inode number may name a
  // new namespace: nothing is in the container any more.
  if (!proc || proc->Exited()) return pids;
  DIR* d = opendir("/proc");
  if (d == nullptr) return errors::Fail(Error::Errno(errno, "open /proc"));
  while (dirent* e = readdir(d)) {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(e->d_name, e->d_name + strlen(e->d_name), pid);
    if (ec != std::errc() || *end != '\0') continue;
    struct stat st {};
    std::string path = std::string("/proc/") + e->d_name + "/ns/pid";
    if (stat(path.c_str(), &st) != 0) continue;  // ended meanwhile, or not ours to see
    if (st.st_dev == dev && st.st_ino == ino) pids.push_back(pid);
  }
  closedir(d);
  std::sort(pids.begin(), pids.end());
  return pids;
}

errors::Error LinuxContainer::Destroy() {
  base::MutexLock start(start_mu_);
  auto proc = handle();
  if (proc && !proc->Exited()) {
    proc->Signal(SIGKILL);
    proc->Wait();
  }
  std::shared_ptr<ContainerCgroup> cgroup;
  {
    base::MutexLock lock(mu_);
    if (destroyed_) return {};
    destroyed_ = true;
    cgroup = std::move(cgroup_);
  }
  // The process has been reaped: nothing is left in the cgroup, which goes here.
  cgroup.reset();
  return dir_.Remove();
}

errors::Result<int64_t> LinuxContainer::OomKills() {
  std::shared_ptr<ContainerCgroup> cgroup;
  {
    base::MutexLock lock(mu_);
    cgroup = cgroup_;
  }
  if (!cgroup) return 0;
  return cgroup->OomKills();
}

siginfo_t LinuxContainer::ExitInfo() {
  auto proc = handle();
  return proc ? proc->ExitInfo() : siginfo_t{};
}

}  // namespace quorle::runtime
