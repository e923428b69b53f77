// What the soak reads about a running daemon from /proc: its resident memory and open
// descriptors, its descendant processes, and the mounts and bound Unix sockets left under a
// directory.
//
// The parsing functions take the text of the /proc file, so they can be checked on fixed input;
// the others read the live files. None keeps state; all are safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorle::soak {

// One look at a process.
struct ProcessSample {
  int64_t rss_kib = 0;  // VmRSS of /proc/<pid>/status
  int64_t fds = 0;      // entries of /proc/<pid>/fd
};

// A process named by its PID and its start time (field 22 of /proc/<pid>/stat), so that a PID
// reused by a later process is not taken for it.
struct ProcessId {
  pid_t pid = 0;
  uint64_t start = 0;
  bool operator==(const ProcessId&) const = default;
};

// The VmRSS figure of a /proc/<pid>/status text, in KiB; nullopt when the line is missing (a
// zombie has none).
std::optional<int64_t> ParseRssKib(std::string_view status);

// The parent PID (field 4) and start time (field 22) of a /proc/<pid>/stat text. The command
// name in field 2 may hold spaces and parentheses, so fields are counted from its last ")".
std::optional<std::pair<pid_t, uint64_t>> ParseStat(std::string_view stat);

// The mount points of a /proc/<pid>/mountinfo text that are `dir` or below it, with the octal
// escapes of the file (\040 for a space) decoded.
std::vector<std::string> MountPointsUnder(std::string_view mountinfo, const std::string& dir);

// The socket paths of a /proc/net/unix text that are below `dir`.
std::vector<std::string> UnixSocketsUnder(std::string_view net_unix, const std::string& dir);

// Live readings. A process that has gone reads as nullopt or an empty list.
std::optional<ProcessSample> Sample(pid_t pid);
std::optional<ProcessId> Identify(pid_t pid);
// Every process whose chain of parents leads to `root` (not `root` itself).
std::vector<ProcessId> Descendants(pid_t root);
// Whether the process still runs (and is not a zombie left unreaped).
bool Alive(const ProcessId& id);
std::vector<std::string> MountsUnder(const std::string& dir);
// The kinds of a process's open descriptors and how many of each: "socket", "pipe",
// "anon_inode:[pidfd]", or the file's path.
std::map<std::string, int64_t> DescriptorKinds(pid_t pid);
std::vector<std::string> SocketsUnder(const std::string& dir);

}  // namespace quorle::soak
