#include "runtime/container_init.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <linux/openat2.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/format/format.h"
#include "base/unique_fd.h"
#include "base/write_all.h"
#include "runtime/container_config.h"
#include "runtime/seccomp.h"

namespace quorle::runtime {
namespace {

inline const errors::Kind ErrNoHandshake =
    errors::NewKind("not started as a container init: %s is not set");
inline const errors::Kind ErrInvalidUser =
    errors::NewKind("invalid user %q: only numeric uid[:gid] is supported");
inline const errors::Kind ErrNotFoundInPath =
    errors::NewKind("exec %s: executable file not found in $PATH");

using errors::Error;

// --- Paths inside the new root -------------------------------------------------------------
//
// The root file system comes from a downloaded image, so any of its directories may be a
// symbolic link pointing anywhere. Every path inside it is resolved with openat2's
// RESOLVE_IN_ROOT, which treats the root as "/" for ".." and absolute links, so a mount target,
// device node or created directory can never land outside the container's root. Mounts are then
// made on the resolved descriptor through its /proc/self/fd link.

errors::Result<base::UniqueFd> OpenInRoot(int root, const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  std::string rel = path;
  while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  if (rel.empty()) rel = ".";
  long fd = syscall(SYS_openat2, root, rel.c_str(), &how, sizeof(how));
  if (fd < 0) return errors::Fail(Error::Errno(errno, "open " + path));
  return base::UniqueFd(static_cast<int>(fd));
}

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {"/", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

errors::Result<base::UniqueFd> MkdirAllInRoot(int root, const std::string& path, mode_t mode) {
  std::string cur;
  base::UniqueFd dir;
  size_t pos = 0;
  auto opened = OpenInRoot(root, "/", O_PATH | O_DIRECTORY);
  if (!opened) return opened;
  dir = std::move(*opened);
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string comp = path.substr(pos, next - pos);
    pos = next + 1;
    if (comp.empty() || comp == ".") continue;
    cur += "/" + comp;
    auto sub = OpenInRoot(root, cur, O_PATH | O_DIRECTORY);
    if (!sub && sub.error().Code() == ENOENT) {
      if (mkdirat(dir.get(), comp.c_str(), mode) != 0 && errno != EEXIST) {
        return errors::Fail(Error::Errno(errno, "mkdir " + cur));
      }
      sub = OpenInRoot(root, cur, O_PATH | O_DIRECTORY);
    }
    if (!sub) return sub;
    dir = std::move(*sub);
  }
  return dir;
}

// Opens `path` in the root, creating it as an empty file (and its parents) when missing.
errors::Result<base::UniqueFd> EnsureFileInRoot(int root, const std::string& path) {
  auto fd = OpenInRoot(root, path, O_PATH);
  if (fd || fd.error().Code() != ENOENT) return fd;
  auto [parent, name] = SplitPath(path);
  auto dir = MkdirAllInRoot(root, parent, 0755);
  if (!dir) return dir;
  base::UniqueFd file(
      openat(dir->get(), name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDONLY | O_CLOEXEC, 0644));
  if (!file) return errors::Fail(Error::Errno(errno, "create " + path));
  return OpenInRoot(root, path, O_PATH);
}

std::string FdPath(const base::UniqueFd& fd) { return "/proc/self/fd/" + std::to_string(fd.get()); }

// The flags a read-only remount of a bind mount must keep from the mount it copies.
unsigned long LockedFlags(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return 0;
  unsigned long flags = 0;
  if (st.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (st.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (st.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  return flags;
}

Error MountInRoot(int root, const Mount& m) {
  const std::string what = "mount " + m.destination;
  if (m.device == "bind") {
    struct stat st {};
    if (stat(m.source.c_str(), &st) != 0) return Error::Errno(errno, what);
    auto target = S_ISDIR(st.st_mode) ? MkdirAllInRoot(root, m.destination, 0755)
                                      : EnsureFileInRoot(root, m.destination);
    if (!target) return Error::Errno(target.error().Code(), what);
    if (mount(m.source.c_str(), FdPath(*target).c_str(), nullptr, MS_BIND | (m.flags & MS_REC),
              nullptr) != 0) {
      return Error::Errno(errno, what);
    }
    unsigned long rest = m.flags & ~(MS_BIND | MS_REC);
    if (rest != 0) {
      // The new mount is on top now; open it again to remount it, not what lies beneath.
      auto top = OpenInRoot(root, m.destination, O_PATH);
      if (!top) return Error::Errno(top.error().Code(), what);
      std::string p = FdPath(*top);
      if (mount(nullptr, p.c_str(), nullptr, rest | MS_BIND | MS_REMOUNT | LockedFlags(p),
                nullptr) != 0) {
        return Error::Errno(errno, what);
      }
    }
    return {};
  }
  auto target = MkdirAllInRoot(root, m.destination, 0755);
  if (!target) return Error::Errno(target.error().Code(), what);
  if (mount(m.source.c_str(), FdPath(*target).c_str(), m.device.c_str(), m.flags,
            m.data.empty() ? nullptr : m.data.c_str()) != 0) {
    return Error::Errno(errno, what);
  }
  return {};
}

Error CreateDevice(int root, const Device& d) {
  const std::string what = "create device " + d.path;
  auto [parent, name] = SplitPath(d.path);
  auto dir = MkdirAllInRoot(root, parent, 0755);
  if (!dir) return Error::Errno(dir.error().Code(), what);
  mode_t type = d.type == 'b' ? S_IFBLK : S_IFCHR;
  dev_t dev = makedev(static_cast<unsigned>(d.major), static_cast<unsigned>(d.minor));
  if (mknodat(dir->get(), name.c_str(), type | (d.file_mode & 07777), dev) != 0) {
    return Error::Errno(errno, what);
  }
  if (fchownat(dir->get(), name.c_str(), d.uid, d.gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::Errno(errno, what);
  }
  return {};
}

Error PivotRoot(int root) {
  if (fchdir(root) != 0) return Error::Errno(errno, "chdir to the root file system");
  // With new and old root the same directory, the old root ends up mounted on top of the new
  // one, and unmounting "." detaches it, leaving the new root alone.
  if (syscall(SYS_pivot_root, ".", ".") != 0) return Error::Errno(errno, "pivot_root");
  if (umount2(".", MNT_DETACH) != 0) return Error::Errno(errno, "unmount the old root");
  if (chdir("/") != 0) return Error::Errno(errno, "chdir /");
  return {};
}

Error MaskPath(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error::Errno(errno, "mask " + path);
  }
  int rc = S_ISDIR(st.st_mode) ? mount("tmpfs", path.c_str(), "tmpfs", MS_RDONLY, nullptr)
                               : mount("/dev/null", path.c_str(), nullptr, MS_BIND, nullptr);
  if (rc != 0) return Error::Errno(errno, "mask " + path);
  return {};
}

Error ReadonlyPath(const std::string& path) {
  if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    if (errno == ENOENT) return {};
    return Error::Errno(errno, "make " + path + " read-only");
  }
  if (mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | LockedFlags(path),
            nullptr) != 0) {
    return Error::Errno(errno, "make " + path + " read-only");
  }
  return {};
}

errors::Result<uint32_t> ParseID(const std::string& text) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return errors::Fail(Error::Plain(text));
  }
  return v;
}

// Empties every capability set: bounding and ambient first (which needs CAP_SETPCAP), then the
// user switch, then effective, permitted and inheritable. Since the bounding set is empty, the
// exec grants nothing back even to user 0.
Error DropPrivileges(const InitRequest& req) {
  for (int cap = 0; cap < 64; ++cap) {
    if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) < 0) break;  // past the last capability
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      return Error::Errno(errno, "drop capability " + std::to_string(cap));
    }
  }
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
    return Error::Errno(errno, "clear ambient capabilities");
  }
  uint32_t uid = 0, gid = 0;
  if (!req.user.empty()) {
    auto colon = req.user.find(':');
    auto u = ParseID(req.user.substr(0, colon));
    if (!u) return ErrInvalidUser.New(req.user);
    uid = *u;
    if (colon != std::string::npos) {
      auto g = ParseID(req.user.substr(colon + 1));
      if (!g) return ErrInvalidUser.New(req.user);
      gid = *g;
    }
  }
  std::vector<gid_t> groups;
  for (const auto& g : req.additional_groups) {
    auto id = ParseID(g);
    if (!id) return ErrInvalidUser.New(g);
    groups.push_back(*id);
  }
  if (setgroups(groups.size(), groups.data()) != 0) return Error::Errno(errno, "setgroups");
  if (setresgid(gid, gid, gid) != 0) return Error::Errno(errno, "setgid");
  if (setresuid(uid, uid, uid) != 0) return Error::Errno(errno, "setuid");
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capset, &hdr, data) != 0) return Error::Errno(errno, "capset");
  // The kernel takes a system-call filter from a process without capabilities only under
  // no_new_privs: a filter implies it.
  const bool no_new_privs = req.no_new_privileges || !req.config.syscall_rules.empty();
  if (no_new_privs && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Error::Errno(errno, "set no_new_privs");
  }
  return {};
}

// A new network namespace starts with its loopback interface down; a driver may still talk to
// itself over 127.0.0.1.
Error LoopbackUp() {
  base::UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return Error::Errno(errno, "bring up lo");
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(sock.get(), SIOCGIFFLAGS, &req) != 0) return Error::Errno(errno, "bring up lo");
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  if (ioctl(sock.get(), SIOCSIFFLAGS, &req) != 0) return Error::Errno(errno, "bring up lo");
  return {};
}

std::string LookPath(const std::string& file, const std::vector<std::string>& env) {
  if (file.find('/') != std::string::npos) return file;
  std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) {
      path = e.substr(5);
      break;
    }
  }
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find(':', pos);
    if (next == std::string::npos) next = path.size();
    std::string dir = path.substr(pos, next - pos);
    pos = next + 1;
    std::string candidate = (dir.empty() ? "." : dir) + "/" + file;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// Signal handling is inherited across exec in two ways a driver must not see: blocked signals
// (a daemon blocks SIGTERM and SIGINT to take them on one thread) and ignored ones.
void ResetSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    signal(sig, SIG_DFL);
  }
}

// The program must not outlive the daemon that started it, however the daemon ends: the kernel
// SIGKILLs it when its parent thread (the factory's spawner, see spawner.h) exits. A change of
// user clears that setting, so it is made last, after DropPrivileges; the exec that follows keeps
// it (the program is not set-user-ID and gains no capabilities). A daemon that died before the
// setting was made sends no signal, but it is no longer this process's parent: the parent's PID
// is read after the setting is made, from the host's /proc (in the container's own PID
// namespace every parent reads as 0), through `host_status`, this process's status file opened
// before the pivot. Whichever happens first, the init sees the daemon gone or gets the signal.
Error DieWithParent(int host_status, pid_t parent) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
    return Error::Errno(errno, "set the parent-death signal");
  }
  char buf[4096];
  ssize_t n = pread(host_status, buf, sizeof(buf) - 1, 0);
  if (n < 0) return Error::Errno(errno, "read the parent of the init");
  std::string_view status(buf, static_cast<size_t>(n));
  auto at = status.find("\nPPid:");
  if (at == std::string_view::npos) return Error::Plain("read the parent of the init: no PPid");
  status.remove_prefix(at + 6);
  while (!status.empty() && (status[0] == '\t' || status[0] == ' ')) status.remove_prefix(1);
  pid_t ppid = 0;
  std::from_chars(status.data(), status.data() + status.size(), ppid);
  if (ppid != parent) return Error::Plain("the process that started the container has ended");
  return {};
}

errors::Result<std::string> ReadRequest(int sock) {
  uint8_t len[4];
  size_t got = 0;
  while (got < sizeof(len)) {
    ssize_t n = read(sock, len + got, sizeof(len) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errors::Fail(Error::Errno(n == 0 ? EPIPE : errno, "read init request"));
    got += static_cast<size_t>(n);
  }
  uint32_t size = len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<uint32_t>(len[3]) << 24);
  if (size > (64u << 20)) return errors::Fail(Error::Plain("read init request: too large"));
  std::string body(size, '\0');
  got = 0;
  while (got < size) {
    ssize_t n = read(sock, body.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errors::Fail(Error::Errno(n == 0 ? EPIPE : errno, "read init request"));
    got += static_cast<size_t>(n);
  }
  return body;
}

// Everything from the request to the exec; returns only on failure.
Error SetUpAndExec(int sock, pid_t parent, const InitRequest& req) {
  const Config& c = req.config;
  if (req.args.empty()) return Error::Plain("no program to run");
  // Still the host's /proc: see DieWithParent.
  base::UniqueFd host_status(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!host_status) return Error::Errno(errno, "open /proc/self/status");
  bool new_mount_ns = false, new_uts = false, new_net = false;
  for (const auto& ns : c.namespaces) {
    if (ns.type == NamespaceType::NEWNS) new_mount_ns = true;
    if (ns.type == NamespaceType::NEWUTS) new_uts = true;
    if (ns.type == NamespaceType::NEWNET) new_net = true;
  }
  if (!new_mount_ns) return Error::Plain("a container needs its own mount namespace");
  // Nothing mounted below may propagate back to the host.
  if (mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) {
    return Error::Errno(errno, "make / a slave mount");
  }
  if (mount(c.rootfs.c_str(), c.rootfs.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return Error::Errno(errno, "bind the root file system " + c.rootfs);
  }
  base::UniqueFd root(open(c.rootfs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return Error::Errno(errno, "open the root file system " + c.rootfs);
  for (const auto& m : c.mounts) {
    if (auto err = MountInRoot(root.get(), m)) return err;
  }
  umask(0);
  for (const auto& d : c.devices) {
    if (auto err = CreateDevice(root.get(), d)) return err;
  }
  umask(022);
  if (auto err = PivotRoot(root.get())) return err;
  root.Reset();
  for (const auto& p : c.masked_paths) {
    if (auto err = MaskPath(p)) return err;
  }
  for (const auto& p : c.readonly_paths) {
    if (auto err = ReadonlyPath(p)) return err;
  }
  if (c.readonly_rootfs &&
      mount(nullptr, "/", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | LockedFlags("/"), nullptr) !=
          0) {
    return Error::Errno(errno, "make the root file system read-only");
  }
  if (new_uts && sethostname(c.hostname.data(), c.hostname.size()) != 0) {
    return Error::Errno(errno, "sethostname");
  }
  if (new_net) {
    if (auto err = LoopbackUp()) return err;
  }
  std::vector<Rlimit> limits = c.rlimits;
  for (const auto& r : req.rlimits) limits.push_back(r);  // later ones win
  for (const auto& r : limits) {
    rlimit rl{r.soft, r.hard};
    if (setrlimit(r.type, &rl) != 0) {
      return Error::Errno(errno, "setrlimit " + std::to_string(r.type));
    }
  }
  if (!req.cwd.empty() && chdir(req.cwd.c_str()) != 0) {
    return Error::Errno(errno, "chdir " + req.cwd);
  }
  if (auto err = DropPrivileges(req)) return err;
  std::string path = LookPath(req.args[0], req.env);
  if (path.empty()) return ErrNotFoundInPath.New(req.args[0]);

  std::vector<char*> argv, envp;
  for (const auto& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : req.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Last of the set-up: what follows (signals, the parent check, the marker, the exec) makes
  // none of the calls the filter refuses.
  if (!c.syscall_rules.empty()) {
    if (auto err = LoadSyscallFilter(c.syscall_rules)) return err;
  }
  ResetSignals();
  if (auto err = DieWithParent(host_status.get(), parent)) return err;
  // A parent that has gone away no longer waits for the answer: nothing to tell then.
  (void)base::SendAll(sock, std::string_view(&kExecMarker, 1), "exec marker");
  execve(path.c_str(), argv.data(), envp.data());
  return Error::Errno(errno, "exec " + req.args[0]);
}

}  // namespace

Error RunContainerInit() {
  const char* env = getenv(kInitFdEnv);
  int sock = -1;
  if (env == nullptr || !ParseID(env)) return ErrNoHandshake.New(kInitFdEnv);
  sock = static_cast<int>(*ParseID(env));
  unsetenv(kInitFdEnv);
  const char* parent_env = getenv(kInitParentEnv);
  if (parent_env == nullptr || !ParseID(parent_env)) return ErrNoHandshake.New(kInitParentEnv);
  pid_t parent = static_cast<pid_t>(*ParseID(parent_env));
  unsetenv(kInitParentEnv);
  // Descriptors from the socket up are ours; those below it (standard streams, extra files)
  // belong to the program. The socket is closed by a successful exec.
  if (syscall(SYS_close_range, sock, ~0u, CLOSE_RANGE_CLOEXEC) != 0 &&
      fcntl(sock, F_SETFD, FD_CLOEXEC) != 0) {
    return Error::Errno(errno, "init socket");
  }
  Error err;
  auto body = ReadRequest(sock);
  if (!body) {
    err = body.error();
  } else {
    auto doc = nlohmann::json::parse(*body, nullptr, false);
    auto req = doc.is_discarded() ? errors::Result<InitRequest>(errors::Fail(
                                        Error::Plain("read init request: invalid JSON")))
                                  : DecodeInitRequest(doc);
    err = req ? SetUpAndExec(sock, parent, *req) : req.error();
  }
  (void)base::SendAll(sock, err.Text(), "init error");
  close(sock);
  return err;
}

}  // namespace quorle::runtime
