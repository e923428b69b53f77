// Process: the program a container runs as its first process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorle::runtime {

// A resource limit given to a container's process (setrlimit(2)).
struct Rlimit {
  int Type = 0;  // RLIMIT_NOFILE, ...
  uint64_t Hard = 0;
  uint64_t Soft = 0;
};

// The process to run in a container, as its first process.
//
// The standard streams and extra files are file descriptors of the calling process, borrowed:
// the container duplicates them when it starts and never closes the caller's copies. A stream
// left at -1 is connected to /dev/null.
//
// Only Args is required. The driver instance fills Args, Stdout and Stderr; everything else left
// empty runs the program as user 0 and group 0, in the root directory, with the environment of
// its image. Settings this runtime does not implement (AppArmorProfile, Label, ConsoleSocket,
// Capabilities) make Start fail with a clear error instead of being silently ignored.
struct Process {
  // The program's path inside the container, then its arguments. A path without "/" is looked up
  // in the PATH of the process's environment.
  std::vector<std::string> Args;
  // Environment entries, each "NAME=value"; added after the image's own entries.
  std::vector<std::string> Env;
  // "uid" or "uid:gid", numeric; empty is 0:0.
  std::string User;
  // Numeric supplementary group IDs.
  std::vector<std::string> AdditionalGroups;
  // Working directory inside the container; empty is "/".
  std::string Cwd;
  int Stdin = -1;
  int Stdout = -1;
  int Stderr = -1;
  // Become descriptors 3, 4, ... of the program.
  std::vector<int> ExtraFiles;
  std::vector<std::string> Capabilities;
  std::string AppArmorProfile;
  std::string Label;
  bool NoNewPrivileges = false;
  // Added to (and, for the same type, replacing) the container configuration's limits.
  std::vector<Rlimit> Rlimits;
  int ConsoleSocket = -1;
};

}  // namespace quorle::runtime
