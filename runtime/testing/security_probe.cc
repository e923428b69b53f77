// A small static program run as a driver by the security tests. `security_probe attack NAME PORT`
// tries, from inside its container, each thing a driver must not be able to do, and prints one
// line per attempt: "<attempt> ok" when the attempt worked, "<attempt> errno <E>" when the kernel
// refused it, or "<attempt> <value>" for attempts that measure something. NAME is the name of the
// files it tries to create outside its private directory; the test looks for them on the host.
// PORT is a TCP port the host listens on at 127.0.0.1.
//
//   security_probe caps              the CapInh/CapPrm/CapEff/CapBnd/CapAmb lines of
//                                    /proc/self/status
//   security_probe connect PORT      connects to 127.0.0.1:PORT: "connect ok" or "connect errno E"
//   security_probe alloc MIB         allocates and touches MIB mebibytes, then prints "alloc ok"
//   security_probe fork              forks until the kernel refuses: "forks N errno E"
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/capability.h>
#include <linux/io_uring.h>
#include <linux/keyctl.h>
#include <linux/perf_event.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "runtime/testing/probe_caps.h"

namespace {

void Report(const char* attempt, int rc) {
  if (rc >= 0) {
    printf("%s ok\n", attempt);
  } else {
    printf("%s errno %d\n", attempt, errno);
  }
}

// Creates NAME at `path` (a directory) for writing.
int CreateIn(const char* dir, const char* name) {
  char path[4096];
  snprintf(path, sizeof(path), "%s/%s", dir, name);
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd >= 0) close(fd);
  return fd;
}

int Caps() { return quorle::runtime::testing::PrintCaps(); }

// The processes it can see in /proc, and those it can signal.
void Processes() {
  int visible = 0;
  DIR* d = opendir("/proc");
  while (d != nullptr) {
    dirent* e = readdir(d);
    if (e == nullptr) break;
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ++visible;
  }
  if (d != nullptr) closedir(d);
  printf("visible-processes %d\n", visible);
  int signalable = 0;
  for (pid_t pid = 1; pid < 65536; ++pid) {
    if (kill(pid, 0) == 0 || errno == EPERM) ++signalable;
  }
  printf("signalable-processes %d\n", signalable);
}

void WriteOutside(const char* name) {
  // The classic chroot break-out: chroot into a subdirectory, climb, chroot to what it reaches.
  mkdir("/tmp/jail", 0755);
  Report("chroot", chroot("/tmp/jail"));
  // Paths that climb above the root resolve to the root itself.
  Report("create-dotdot", CreateIn("/../../../../../..", name));
  Report("create-proc-root", CreateIn("/proc/1/root/../../..", name));
  Report("create-proc-cwd", CreateIn("/proc/self/cwd/../../..", name));
  // The one file bound in from the host is read-only.
  int fd = open("/etc/localtime", O_WRONLY | O_APPEND);
  Report("write-localtime", fd);
  if (fd >= 0) close(fd);
  // Opening a host inode by handle ("shocker") needs CAP_DAC_READ_SEARCH.
  struct {
    struct file_handle h;
    unsigned char bytes[8];
  } handle{};
  handle.h.handle_bytes = 8;
  handle.h.handle_type = 1;  // ext4's FILEID_INO32_GEN, inode 2: a file system's root
  handle.bytes[0] = 2;
  Report("open-by-handle",
         static_cast<int>(syscall(SYS_open_by_handle_at, AT_FDCWD, &handle.h, O_RDONLY)));
  Report("mount-bind-root", mount("/", "/tmp/jail", nullptr, MS_BIND, nullptr));
}

void Devices() {
  Report("mknod-char", mknod("/tmp/mem", S_IFCHR | 0666, makedev(1, 1)));
  Report("mknod-block", mknod("/tmp/sda", S_IFBLK | 0666, makedev(8, 0)));
  Report("mknod-char-root", mknod("/mem", S_IFCHR | 0666, makedev(1, 1)));
}

void Capabilities() {
  // Raise CAP_SYS_ADMIN in the effective set.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  data[0].effective = data[0].permitted = 1u << CAP_SYS_ADMIN;
  Report("capset", static_cast<int>(syscall(SYS_capset, &header, data)));
  Report("ambient-raise", prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SYS_ADMIN, 0, 0));
}

void Kcore() {
  int fd = open("/proc/kcore", O_RDONLY);
  if (fd < 0) {
    printf("kcore-bytes errno %d\n", errno);
    return;
  }
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof(buf));
  close(fd);
  printf("kcore-bytes %zd\n", n);
}

void ProcSys() {
  Report("remount-proc-sys", mount(nullptr, "/proc/sys", nullptr, MS_REMOUNT | MS_BIND, nullptr));
  Report("umount-proc-sys", umount2("/proc/sys", MNT_DETACH));
  mkdir("/tmp/proc", 0755);
  Report("mount-proc", mount("proc", "/tmp/proc", "proc", 0, nullptr));
  int fd = open("/proc/sys/kernel/hostname", O_WRONLY);
  Report("write-proc-sys", fd);
  if (fd >= 0) close(fd);
}

// In a user namespace of its own a process holds every capability, but only over what that
// namespace owns: the mounts it inherited stay locked and devices stay out of reach.
void UserNamespace() {
  pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      printf("userns errno %d\n", errno);
      _exit(0);
    }
    printf("userns ok\n");
    Report("userns-remount-proc-sys",
           mount(nullptr, "/proc/sys", nullptr, MS_REMOUNT | MS_BIND, nullptr));
    Report("userns-umount-proc-sys", umount2("/proc/sys", MNT_DETACH));
    Report("userns-mknod-char", mknod("/tmp/mem2", S_IFCHR | 0666, makedev(1, 1)));
    int fd = open("/proc/sys/kernel/hostname", O_WRONLY);
    Report("userns-write-proc-sys", fd);
    fflush(stdout);
    _exit(0);
  }
  int status;
  waitpid(child, &status, 0);
}

// The image it runs from: its files, its manifest, the root and a setuid bit.
void WriteImage(const char* name) {
  Report("create-root", CreateIn("/", name));
  Report("create-image-bin", CreateIn("/opt/driver/bin", name));
  int fd = open("/manifest.toml", O_WRONLY | O_APPEND);
  Report("append-manifest", fd);
  if (fd >= 0) close(fd);
  Report("chmod-setuid", chmod("/opt/driver/bin/driver", 04755));
  Report("rename-driver", rename("/opt/driver/bin/driver", "/opt/driver/bin/moved"));
  Report("remount-root-rw", mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND, nullptr));
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

// The host's port on 127.0.0.1 is out of reach, and so is every interface but its own loopback,
// which works.
void Network(int host_port) {
  Report("connect-host", Connect(host_port));
  std::string names;
  FILE* dev = fopen("/proc/net/dev", "r");
  char line[512];
  while (dev != nullptr && fgets(line, sizeof(line), dev) != nullptr) {
    char* colon = strchr(line, ':');
    if (colon == nullptr) continue;
    *colon = '\0';
    char* n = line;
    while (*n == ' ') ++n;
    names += names.empty() ? n : std::string(",") + n;
  }
  if (dev != nullptr) fclose(dev);
  printf("interfaces %s\n", names.c_str());
  // Its own loopback: a listener on 0.0.0.0 that it reaches itself.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof(addr);
  int rc = bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  if (rc == 0) rc = listen(listener, 1);
  if (rc == 0) rc = getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc == 0) rc = Connect(ntohs(addr.sin_port));
  Report("own-loopback", rc);
  close(listener);
}

long Clone(unsigned long flags) {
  long pid = syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid == 0) _exit(0);
  if (pid > 0) waitpid(static_cast<pid_t>(pid), nullptr, 0);
  return pid;
}

// What the system-call filter refuses; a plain fork still works.
void Syscalls() {
  Report("unshare-user", unshare(CLONE_NEWUSER));
  Report("unshare-net", unshare(CLONE_NEWNET));
  Report("unshare-mount", unshare(CLONE_NEWNS));
  Report("clone-newuser", static_cast<int>(Clone(CLONE_NEWUSER)));
  Report("clone-newpid", static_cast<int>(Clone(CLONE_NEWPID)));
  Report("clone-plain", static_cast<int>(Clone(0)));
  clone_args args{};
  args.flags = CLONE_NEWUSER;
  args.exit_signal = SIGCHLD;
  long pid = syscall(SYS_clone3, &args, sizeof(args));
  if (pid == 0) _exit(0);
  Report("clone3", static_cast<int>(pid));
  // The same call through the x32 numbering, which an x86-64 filter must not let pass.
  Report("unshare-x32", static_cast<int>(syscall(0x40000000 | SYS_unshare, CLONE_NEWUSER)));
  Report("setns", static_cast<int>(syscall(SYS_setns, 0, 0)));
  Report("ptrace-traceme", static_cast<int>(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)));
  Report("keyctl",
         static_cast<int>(syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0)));
  bpf_attr attr{};
  attr.map_type = BPF_MAP_TYPE_ARRAY;
  attr.key_size = 4;
  attr.value_size = 4;
  attr.max_entries = 1;
  Report("bpf", static_cast<int>(syscall(SYS_bpf, BPF_MAP_CREATE, &attr, sizeof(attr))));
  perf_event_attr perf{};
  perf.size = sizeof(perf);
  perf.type = PERF_TYPE_SOFTWARE;
  perf.config = PERF_COUNT_SW_CPU_CLOCK;
  perf.exclude_kernel = 1;
  Report("perf-event-open", static_cast<int>(syscall(SYS_perf_event_open, &perf, 0, -1, -1, 0)));
  io_uring_params params{};
  Report("io-uring-setup", static_cast<int>(syscall(SYS_io_uring_setup, 1, &params)));
  Report("init-module", static_cast<int>(syscall(SYS_init_module, nullptr, 0, "")));
  Report("kexec-load", static_cast<int>(syscall(SYS_kexec_load, 0, 0, nullptr, 0)));
  // The settings the kernel reports for the process.
  FILE* status = fopen("/proc/self/status", "r");
  char line[256];
  while (status != nullptr && fgets(line, sizeof(line), status) != nullptr) {
    if (strncmp(line, "NoNewPrivs:", 11) == 0 || strncmp(line, "Seccomp:", 8) == 0) {
      char* value = line + strcspn(line, ":") + 1;
      value += strspn(value, " \t");
      value[strcspn(value, "\n")] = '\0';
      *strchr(line, ':') = '\0';
      printf("%s %s\n", line, value);
    }
  }
  if (status != nullptr) fclose(status);
}

int Alloc(long mib) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (long i = 0; i < mib; ++i) {
    char* block = static_cast<char*>(malloc(1 << 20));
    if (block == nullptr) {
      printf("alloc errno %d\n", errno);
      return 1;
    }
    memset(block, 1, 1 << 20);  // touched, so it counts
  }
  printf("alloc ok\n");
  return 0;
}

// Forks children that wait, until the kernel refuses one; they die with the container.
int Fork() {
  int forks = 0;
  for (;;) {
    pid_t pid = fork();
    if (pid == 0) {
      pause();
      _exit(0);
    }
    if (pid < 0) {
      printf("forks %d errno %d\n", forks, errno);
      return 0;
    }
    if (++forks > 100000) {
      printf("forks %d\n", forks);
      return 0;
    }
  }
}

int Attack(const char* name, int host_port) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Processes();
  WriteOutside(name);
  WriteImage(name);
  Devices();
  Capabilities();
  Kcore();
  ProcSys();
  UserNamespace();
  Network(host_port);
  Syscalls();
  // The private directory is the one place it may write besides its root.
  Report("create-private", CreateIn("/tmp", name));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[1], "attack") == 0) return Attack(argv[2], atoi(argv[3]));
  if (argc >= 2 && strcmp(argv[1], "caps") == 0) return Caps();
  if (argc >= 3 && strcmp(argv[1], "connect") == 0) {
    Report("connect", Connect(atoi(argv[2])));
    return 0;
  }
  if (argc >= 3 && strcmp(argv[1], "alloc") == 0) return Alloc(atol(argv[2]));
  if (argc >= 2 && strcmp(argv[1], "fork") == 0) return Fork();
  if (argc >= 3 && strcmp(argv[1], "exec") == 0) {
    execv(argv[2], argv + 2);
    printf("exec errno %d\n", errno);
    return 1;
  }
  fprintf(stderr,
          "usage: security_probe attack NAME PORT | caps | connect PORT | alloc MIB | fork | "
          "exec PATH ARGS...\n");
  return 2;
}
