// Process: the program a container runs as its first process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorle::runtime {

// A resource limit given to a container's process (setrlimit(2)).
struct Rlimit {
  int type = 0;  // RLIMIT_NOFILE, ...
  uint64_t hard = 0;
  uint64_t soft = 0;
};

// The process to run in a container, as its first process.
//
// The standard streams and extra files are file descriptors of the calling process, borrowed:
// the container duplicates them when it starts and never closes the caller's copies. A stream
// left at -1 is connected to /dev/null.
//
// Only args is required. The driver instance fills args, stdout_fd and stderr_fd; everything
// else left empty runs the program as user 0 and group 0, in the root directory, with the
// environment of its image. Settings this runtime does not implement (apparmor_profile, label,
// console_socket, capabilities) make Start fail with a clear error instead of being silently
// ignored.
struct Process {
  // The program's path inside the container, then its arguments. A path without "/" is looked up
  // in the PATH of the process's environment.
  std::vector<std::string> args;
  // Environment entries, each "NAME=value"; added after the image's own entries.
  std::vector<std::string> env;
  // "uid" or "uid:gid", numeric; empty is 0:0.
  std::string user;
  // Numeric supplementary group IDs.
  std::vector<std::string> additional_groups;
  // Working directory inside the container; empty is "/".
  std::string cwd;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Become descriptors 3, 4, ... of the program.
  std::vector<int> extra_files;
  std::vector<std::string> capabilities;
  std::string apparmor_profile;
  std::string label;
  bool no_new_privileges = false;
  // Added to (and, for the same type, replacing) the container configuration's limits.
  std::vector<Rlimit> rlimits;
  int console_socket = -1;
};

}  // namespace quorle::runtime
