// A small static program run inside test containers. It reports what it sees of its container
// on standard output, one fact per line, so tests can check the container from the outside.
//
//   container_probe hostname   the host name
//   container_probe devs       every entry of /dev: "name type major:minor mode" (type c, b, d, l)
//   container_probe caps       the CapInh/CapPrm/CapEff/CapBnd/CapAmb lines of /proc/self/status
//   container_probe nofile     "limit SOFT HARD" and "open N" (descriptors open at the first
//                              failure, the three standard ones included) and "errno E"
//   container_probe netns      "netns <link of /proc/self/ns/net>", then "if NAME" per interface
//   container_probe stat PATH  "c MAJOR:MINOR", "b MAJOR:MINOR", "d", "f" or "errno E"
//   container_probe fstype PATH  the file-system magic number of PATH, in hex
//   container_probe write PATH  "ok" or the error text of opening PATH for writing
//   container_probe env        every environment entry, in order
//   container_probe open PATH  "ok" or "errno E" for opening PATH read-only
//   container_probe term       says "ready", waits for SIGTERM, then for end of input; then
//                              says "term" and exits 0
//   container_probe spawn      forks one child; both wait for end of input; says "spawned"
//   container_probe ids        "uid U gid G groups A,B" (real IDs, supplementary groups)
//   container_probe cwd        the working directory
//   container_probe fd3        copies what descriptor 3 holds to standard output
//   container_probe exit N     exits at once with status N
//   container_probe mounts     per mount, as /proc/self/mountinfo lists them: "MOUNT-POINT
//                              MOUNT-OPTIONS SUPER-OPTIONS" (the options comma-separated)
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/testing/probe_caps.h"

extern char** environ;

namespace {

void WaitForEndOfInput() {
  char buf[64];
  while (read(0, buf, sizeof(buf)) > 0 || errno == EINTR) {
    errno = 0;
  }
}

int Devs() {
  DIR* d = opendir("/dev");
  if (d == nullptr) return 2;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char path[512];
    snprintf(path, sizeof(path), "/dev/%s", e->d_name);
    struct stat st;
    if (lstat(path, &st) != 0) continue;
    char type = S_ISCHR(st.st_mode)   ? 'c'
                : S_ISBLK(st.st_mode) ? 'b'
                : S_ISDIR(st.st_mode) ? 'd'
                : S_ISLNK(st.st_mode) ? 'l'
                                      : 'f';
    printf("%s %c %u:%u %o\n", e->d_name, type, major(st.st_rdev), minor(st.st_rdev),
           st.st_mode & 07777);
  }
  closedir(d);
  return 0;
}

int Caps() { return quorle::runtime::testing::PrintCaps(); }

int NoFile() {
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  printf("limit %llu %llu\n", static_cast<unsigned long long>(rl.rlim_cur),
         static_cast<unsigned long long>(rl.rlim_max));
  int open_count = 3;
  for (;;) {
    if (open("/dev/null", O_RDONLY) < 0) break;
    ++open_count;
  }
  printf("open %d\nerrno %d\n", open_count, errno);
  return 0;
}

int NetNS() {
  char link[128] = {0};
  if (readlink("/proc/self/ns/net", link, sizeof(link) - 1) < 0) return 2;
  printf("netns %s\n", link);
  FILE* f = fopen("/proc/net/dev", "r");
  if (f == nullptr) return 2;
  char line[512];
  int n = 0;
  while (fgets(line, sizeof(line), f)) {
    if (++n <= 2) continue;  // two header lines
    char* colon = strchr(line, ':');
    if (colon == nullptr) continue;
    *colon = '\0';
    char* name = line;
    while (*name == ' ') ++name;
    printf("if %s\n", name);
  }
  fclose(f);
  return 0;
}

int Stat(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    printf("errno %d\n", errno);
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    printf("%c %u:%u\n", S_ISCHR(st.st_mode) ? 'c' : 'b', major(st.st_rdev), minor(st.st_rdev));
  } else {
    printf("%c\n", S_ISDIR(st.st_mode) ? 'd' : 'f');
  }
  return 0;
}

int FsType(const char* path) {
  struct statfs st;
  if (statfs(path, &st) != 0) {
    printf("errno %d\n", errno);
  } else {
    printf("%lx\n", static_cast<unsigned long>(st.f_type));
  }
  return 0;
}

int Write(const char* path) {
  int fd = open(path, O_WRONLY);
  printf("%s\n", fd >= 0 ? "ok" : strerror(errno));
  return 0;
}

int Open(const char* path) {
  int fd = open(path, O_RDONLY);
  if (fd >= 0) {
    printf("ok\n");
  } else {
    printf("errno %d\n", errno);
  }
  return 0;
}

// Fields of a mountinfo line: 5 the mount point, 6 the mount's options, then optional fields up
// to "-", then the file-system type, the source and the super block's options.
int Mounts() {
  FILE* f = fopen("/proc/self/mountinfo", "r");
  if (f == nullptr) return 2;
  char line[4096];
  while (fgets(line, sizeof(line), f)) {
    char* fields[32];
    int n = 0;
    for (char* save = nullptr; n < 32;) {
      char* field = strtok_r(n == 0 ? line : nullptr, " \n", &save);
      if (field == nullptr) break;
      fields[n++] = field;
    }
    int dash = 6;
    while (dash < n && strcmp(fields[dash], "-") != 0) ++dash;
    if (dash + 3 >= n) continue;
    printf("%s %s %s\n", fields[4], fields[5], fields[dash + 3]);
  }
  fclose(f);
  return 0;
}

volatile sig_atomic_t terms = 0;

int Term() {
  struct sigaction sa {};
  sa.sa_handler = [](int) { terms = terms + 1; };
  sigaction(SIGTERM, &sa, nullptr);
  printf("ready\n");
  fflush(stdout);
  while (terms == 0) pause();
  WaitForEndOfInput();
  printf("term\n");
  return 0;
}

int Spawn() {
  pid_t child = fork();
  if (child == 0) {
    WaitForEndOfInput();
    _exit(0);
  }
  printf("spawned\n");
  fflush(stdout);
  WaitForEndOfInput();
  waitpid(child, nullptr, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) return 2;
  const char* cmd = argv[1];
  if (strcmp(cmd, "hostname") == 0) {
    char name[256] = {0};
    gethostname(name, sizeof(name) - 1);
    printf("%s\n", name);
    return 0;
  }
  if (strcmp(cmd, "devs") == 0) return Devs();
  if (strcmp(cmd, "caps") == 0) return Caps();
  if (strcmp(cmd, "nofile") == 0) return NoFile();
  if (strcmp(cmd, "netns") == 0) return NetNS();
  if (strcmp(cmd, "stat") == 0 && argc > 2) return Stat(argv[2]);
  if (strcmp(cmd, "fstype") == 0 && argc > 2) return FsType(argv[2]);
  if (strcmp(cmd, "write") == 0 && argc > 2) return Write(argv[2]);
  if (strcmp(cmd, "env") == 0) {
    for (char** e = environ; *e != nullptr; ++e) printf("%s\n", *e);
    return 0;
  }
  if (strcmp(cmd, "open") == 0 && argc > 2) return Open(argv[2]);
  if (strcmp(cmd, "term") == 0) return Term();
  if (strcmp(cmd, "spawn") == 0) return Spawn();
  if (strcmp(cmd, "ids") == 0) {
    gid_t groups[64];
    int n = getgroups(64, groups);
    printf("uid %u gid %u groups ", getuid(), getgid());
    for (int i = 0; i < n; ++i) printf(i ? ",%u" : "%u", groups[i]);
    printf("\n");
    return 0;
  }
  if (strcmp(cmd, "cwd") == 0) {
    char buf[512];
    printf("%s\n", getcwd(buf, sizeof(buf)) ? buf : "?");
    return 0;
  }
  if (strcmp(cmd, "fd3") == 0) {
    char buf[256];
    ssize_t n;
    while ((n = read(3, buf, sizeof(buf))) > 0) fwrite(buf, 1, static_cast<size_t>(n), stdout);
    return n < 0 ? 1 : 0;
  }
  if (strcmp(cmd, "exit") == 0 && argc > 2) return atoi(argv[2]);
  if (strcmp(cmd, "mounts") == 0) return Mounts();
  return 2;
}
