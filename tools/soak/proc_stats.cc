/*
 * Samples processes, mounts and Unix sockets by reading text from /proc. The parsers take the text
 * as an argument and touch no files, while thin wrappers read the right /proc file and pass it on.
 * Processes may vanish between two reads, so a failed read becomes empty text, which the process
 * parsers turn into an empty optional. A process is identified by its pid together with its start
 * time, which Identify and Descendants record and Alive later compares. No state is kept between
 * calls.
 */
#include "tools/soak/proc_stats.h"

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace quorle::soak {
namespace {

// Reads to the end of the stream instead of asking for a size, because /proc files report a size
// of 0. An unreadable file and an empty one look the same to the caller.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Decodes the \ooo escapes that /proc writes for spaces, tabs, newlines and backslashes.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // All three digits must be present, or the backslash is copied as it is. For example, \040
    // gives 0 * 64 + 4 * 8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Matches whole path components: "/run/q/s" is below "/run/q", but "/run/qx" is not.
bool Below(const std::string& path, const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return path == d || path.rfind(d + "/", 0) == 0;
}

// The views point into the text, which must outlive them. A final newline adds no empty line, so
// "a\nb\n" gives two.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A run of blanks counts as one separator, so no field is empty.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // The whole name must be a number, which skips entries such as "self".
    if (end != e->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return pids;
}

}  // namespace

// Gives nothing when there is no VmRSS line, as for a zombie or a kernel thread.
std::optional<int64_t> ParseRssKib(std::string_view status) {
  for (std::string_view line : Lines(status)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    auto fields = Fields(line.substr(6));
    if (fields.empty()) return std::nullopt;
    int64_t value = std::strtoll(std::string(fields[0]).c_str(), nullptr, 10);
    if (fields.size() > 1 && fields[1] == "mB") value *= 1024;
    return value;
  }
  return std::nullopt;
}

std::optional<std::pair<pid_t, uint64_t>> ParseStat(std::string_view stat) {
  // The name may itself hold spaces and parentheses, so the last ')' ends it: in "7 (a) b) S 1"
  // the state is S and the parent 1.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Field 3 (state) is the first after the name; the parent is field 4, the start time 22.
  auto fields = Fields(stat.substr(close + 1));
  // Field n sits at index n - 3, so the start time, field 22, is at index 19 and needs 20 fields.
  if (fields.size() < 20) return std::nullopt;
  pid_t ppid = static_cast<pid_t>(std::strtol(std::string(fields[1]).c_str(), nullptr, 10));
  uint64_t start = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
  return std::make_pair(ppid, start);
}

std::vector<std::string> MountPointsUnder(std::string_view mountinfo, const std::string& dir) {
  std::vector<std::string> found;
  for (std::string_view line : Lines(mountinfo)) {
    auto fields = Fields(line);
    if (fields.size() < 5) continue;
    // Decoded after splitting, since a decoded space would break the field apart.
    std::string point = Unescape(fields[4]);
    if (Below(point, dir)) found.push_back(point);
  }
  return found;
}

std::vector<std::string> UnixSocketsUnder(std::string_view net_unix, const std::string& dir) {
  std::vector<std::string> found;
  for (std::string_view line : Lines(net_unix)) {
    auto fields = Fields(line);
    // Num RefCount Protocol Flags Type St Inode Path: a bound socket has all eight.
    if (fields.size() < 8 || fields[7].empty() || fields[7][0] != '/') continue;
    std::string path(fields[7]);
    if (Below(path, dir)) found.push_back(path);
  }
  return found;
}

std::optional<ProcessSample> Sample(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  auto rss = ParseRssKib(ReadAll(base + "/status"));
  if (!rss) return std::nullopt;
  ProcessSample s;
  s.rss_kib = *rss;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(base + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++s.fds;
  }
  // A listing cut short by an error is discarded, so a partial count is not reported.
  if (ec) return std::nullopt;
  return s;
}

std::optional<ProcessId> Identify(pid_t pid) {
  auto stat = ParseStat(ReadAll("/proc/" + std::to_string(pid) + "/stat"));
  if (!stat) return std::nullopt;
  return ProcessId{pid, stat->second};
}

std::vector<ProcessId> Descendants(pid_t root) {
  std::map<pid_t, std::pair<pid_t, uint64_t>> all;
  for (pid_t pid : AllPids()) {
    // A process that ended since the pids were listed is skipped.
    if (auto stat = ParseStat(ReadAll("/proc/" + std::to_string(pid) + "/stat"))) {
      all[pid] = *stat;
    }
  }
  std::vector<ProcessId> out;
  for (const auto& [pid, info] : all) {
    // Walk up; the chain is short, and a loop cannot occur in a consistent table, but a table
    // read while processes come and go is not consistent: bound the walk.
    pid_t up = info.first;
    for (int depth = 0; depth < 64 && up > 1; ++depth) {
      // With parents 30 -> 20 -> 10 and root 10, pid 30 matches on the second step. The root
      // itself is not included, and a process already reparented to pid 1 is not found.
      if (up == root) {
        out.push_back({pid, info.second});
        break;
      }
      auto it = all.find(up);
      if (it == all.end()) break;
      up = it->second.first;
    }
  }
  return out;
}

bool Alive(const ProcessId& id) {
  std::string stat = ReadAll("/proc/" + std::to_string(id.pid) + "/stat");
  auto parsed = ParseStat(stat);
  // A different start time means that the pid was reused by another process.
  if (!parsed || parsed->second != id.start) return false;
  size_t close = stat.rfind(')');
  // The state letter follows ") ", two past the parenthesis. A zombie counts as dead.
  return !(close + 2 < stat.size() && stat[close + 2] == 'Z');
}

std::map<std::string, int64_t> DescriptorKinds(pid_t pid) {
  std::map<std::string, int64_t> kinds;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Kept apart from ec, so a descriptor closed meanwhile does not end the loop; its target is
    // then empty and counted under "".
    std::error_code rec;
    std::string target = std::filesystem::read_symlink(it->path(), rec).string();
    // Drops the inode number, so that sockets add up under one key.
    if (target.rfind("socket:", 0) == 0) target = "socket";
    if (target.rfind("pipe:", 0) == 0) target = "pipe";
    ++kinds[target];
  }
  return kinds;
}

// Sees the mount namespace of the calling process.
std::vector<std::string> MountsUnder(const std::string& dir) {
  return MountPointsUnder(ReadAll("/proc/self/mountinfo"), dir);
}

std::vector<std::string> SocketsUnder(const std::string& dir) {
  return UnixSocketsUnder(ReadAll("/proc/net/unix"), dir);
}

}  // namespace quorle::soak
