// A small static program run as a driver by the security tests. `security_probe attack NAME`
// tries, from inside its container, each thing a driver must not be able to do, and prints one
// line per attempt: "<attempt> ok" when the attempt worked, "<attempt> errno <E>" when the kernel
// refused it, or "<attempt> <value>" for attempts that measure something. NAME is the name of the
// files it tries to create outside its root; the test looks for them on the host.
//
//   security_probe caps   the CapInh/CapPrm/CapEff/CapBnd/CapAmb lines of /proc/self/status
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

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

int Attack(const char* name) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Processes();
  WriteOutside(name);
  Devices();
  Capabilities();
  Kcore();
  ProcSys();
  UserNamespace();
  // The private directory is the one place it may write besides its root.
  Report("create-private", CreateIn("/tmp", name));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "attack") == 0) return Attack(argv[2]);
  if (argc >= 2 && strcmp(argv[1], "caps") == 0) return Caps();
  if (argc >= 3 && strcmp(argv[1], "exec") == 0) {
    execv(argv[2], argv + 2);
    printf("exec errno %d\n", errno);
    return 1;
  }
  fprintf(stderr, "usage: security_probe attack NAME | caps | exec PATH ARGS...\n");
  return 2;
}
