#include "runtime/cgroup.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "base/format/format.h"
#include "base/unique_fd.h"
#include "runtime/container_state.h"

namespace quorle::runtime {
namespace {

inline const errors::Kind ErrNoCgroupHierarchy =
    errors::NewKind("no usable cgroup hierarchy at %s");
inline const errors::Kind ErrBadCgroupPath = errors::NewKind("invalid cgroup path %q");
inline const errors::Kind ErrNoController =
    errors::NewKind("no %s controller at %s: a %s limit needs one");

errors::Error WriteFile(const std::string& path, const std::string& text) {
  base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return errors::Error::Errno(errno, "open " + path);
  if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return errors::Error::Errno(errno, format::Sprintf("write %q to %s", text, path));
  }
  return {};
}

errors::Result<std::string> ReadFile(const std::string& path) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errors::Fail(errors::Error::Errno(errno, "open " + path));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::Error::Errno(errno, "read " + path));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The words of a space-separated list, such as cgroup.controllers.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t begin = text.find_first_not_of(" \t\n", at);
    if (begin == std::string_view::npos) break;
    size_t end = std::min(text.find_first_of(" \t\n", begin), text.size());
    out.emplace_back(text.substr(begin, end - begin));
    at = end;
  }
  return out;
}

std::string DeviceRule(const Device& d) {
  auto num = [](int64_t n) { return n < 0 ? std::string("*") : std::to_string(n); };
  return format::Sprintf("%s %s:%s %s", std::string(1, d.type), num(d.major), num(d.minor),
                         d.permissions);
}

// A cgroup path is relative, without "." or ".." components: it names a directory below the
// hierarchy's root and nothing else.
bool ValidRelativePath(const std::string& rel) {
  if (rel.empty() || rel[0] == '/') return false;
  for (const auto& part : std::filesystem::path(rel)) {
    if (part == "." || part == ".." || part.empty()) return false;
  }
  return true;
}

bool IsCgroupV1(const std::string& path) {
  struct statfs st {};
  return statfs(path.c_str(), &st) == 0 && st.f_type == CGROUP_SUPER_MAGIC;
}

// The value of the line "`key` N" of a flat-keyed cgroup file (memory.events, memory.oom_control).
errors::Result<int64_t> KeyedValue(const std::string& path, std::string_view key) {
  auto text = ReadFile(path);
  if (!text) return errors::Fail(text.error());
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') continue;
    line.remove_prefix(key.size() + 1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec == std::errc()) return value;
  }
  return errors::Fail(errors::Error::Plain(format::Sprintf("no %q in %s", key, path)));
}

// Moves every process of the cgroup `from` into the cgroup `to`, made if missing.
errors::Error MoveProcessesDown(const std::string& from, const std::string& to) {
  if (mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) {
    return errors::Error::Errno(errno, "create cgroup " + to);
  }
  auto procs = ReadFile(from + "/cgroup.procs");
  if (!procs) return procs.error();
  for (const auto& pid : Words(*procs)) {
    // A process that ended meanwhile is no longer there to move.
    if (auto err = WriteFile(to + "/cgroup.procs", pid); err && err.Code() != ESRCH) return err;
  }
  return {};
}

}  // namespace

ContainerCgroup::~ContainerCgroup() {
  // A cgroup with processes left cannot go; it is then a leftover for the next daemon.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) rmdir(it->c_str());
}

errors::Error ContainerCgroup::Join(pid_t pid) const {
  for (const std::string& dir : joined_) {
    if (auto err = WriteFile(dir + "/cgroup.procs", std::to_string(pid))) return err;
  }
  return {};
}

errors::Result<int64_t> ContainerCgroup::OomKills() const {
  if (memory_dir_.empty()) return 0;
  // The counter goes up as the kernel picks its victim, before the victim dies: whoever sees the
  // driver gone sees the count.
  return layout_ == CgroupLayout::V2 ? KeyedValue(memory_dir_ + "/memory.events", "oom_kill")
                                     : KeyedValue(memory_dir_ + "/memory.oom_control", "oom_kill");
}

errors::Result<std::unique_ptr<Cgroups>> Cgroups::Open(const std::string& mount_root) {
  struct statfs st {};
  if (statfs(mount_root.c_str(), &st) != 0) {
    return errors::Fail(
        ErrNoCgroupHierarchy.Wrap(errors::Error::Errno(errno, "statfs"), mount_root));
  }
  if (st.f_type == CGROUP2_SUPER_MAGIC) {
    std::unique_ptr<Cgroups> cgroups(new Cgroups(CgroupLayout::V2, mount_root));
    auto offered = ReadFile(mount_root + "/cgroup.controllers");
    if (!offered) return errors::Fail(ErrNoCgroupHierarchy.Wrap(offered.error(), mount_root));
    for (const auto& name : Words(*offered)) {
      if (name == "memory" || name == "pids") cgroups->controllers_.insert(name);
    }
    return cgroups;
  }
  std::string devices = mount_root + "/devices";
  if (!IsCgroupV1(devices) || access((devices + "/devices.allow").c_str(), W_OK) != 0) {
    return errors::Fail(ErrNoCgroupHierarchy.Wrap(
        errors::Error::Plain("neither a cgroup2 file system nor a writable v1 devices controller"),
        mount_root));
  }
  std::unique_ptr<Cgroups> cgroups(new Cgroups(CgroupLayout::V1, devices));
  std::string memory = mount_root + "/memory";
  if (IsCgroupV1(memory) && Exists(memory + "/memory.limit_in_bytes")) {
    cgroups->memory_root_ = memory;
  }
  std::string pids = mount_root + "/pids";
  if (IsCgroupV1(pids)) cgroups->pids_root_ = pids;
  return cgroups;
}

std::string Cgroups::Dir(const Cgroup& cgroup) const { return root_ + "/" + cgroup.RelativePath(); }

bool Cgroups::Has(const std::string& controller) const {
  if (layout_ == CgroupLayout::V2) return controllers_.contains(controller);
  if (controller == "memory") return !memory_root_.empty();
  if (controller == "pids") return !pids_root_.empty();
  return false;
}

std::vector<std::string> Cgroups::LimitParents(const std::string& rel) const {
  if (layout_ == CgroupLayout::V2) return {root_ + "/" + rel};
  std::vector<std::string> out;
  for (const std::string* root : {&memory_root_, &pids_root_}) {
    if (!root->empty()) out.push_back(*root + "/" + rel);
  }
  return out;
}

errors::Error Cgroups::EnableControllers(const std::string& rel) const {
  if (controllers_.empty()) return {};
  std::string wanted;
  for (const auto& name : controllers_) wanted += (wanted.empty() ? "+" : " +") + name;
  // The mount's root hands the controllers down only if it holds no process itself, unless it
  // is the machine's root cgroup. It does hold processes where quorled runs in a cgroup
  // namespace of its own (a container): they move to a child of their own first, as container
  // engines run inside containers do.
  if (auto err = WriteFile(root_ + "/cgroup.subtree_control", wanted)) {
    if (err.Code() != EBUSY) return err;
    if (auto moved = MoveProcessesDown(root_, root_ + "/quorled")) return moved;
    if (auto again = WriteFile(root_ + "/cgroup.subtree_control", wanted)) return again;
  }
  // Each cgroup below, down to the shared one, hands them on to its children.
  std::string dir = root_;
  for (const auto& part : std::filesystem::path(rel)) {
    dir += "/" + part.string();
    if (auto err = WriteFile(dir + "/cgroup.subtree_control", wanted)) return err;
  }
  return {};
}

errors::Error Cgroups::Apply(const Cgroup& cgroup) {
  std::string rel = cgroup.RelativePath();
  if (!ValidRelativePath(rel)) return ErrBadCgroupPath.New(rel);
  const std::string mount_root =
      layout_ == CgroupLayout::V2 ? root_ : std::filesystem::path(root_).parent_path().string();
  if (cgroup.memory_limit > 0 && !Has("memory")) {
    return ErrNoController.New("memory", mount_root, "memory");
  }
  if (cgroup.pids_limit > 0 && !Has("pids")) return ErrNoController.New("pids", mount_root, "pids");
  base::MutexLock lock(mu_);
  if (applied_.contains(rel)) return {};
  std::string dir = Dir(cgroup);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return errors::Error::Errno(ec.value(), "create cgroup " + dir);
  if (layout_ == CgroupLayout::V1) {
    // Deny everything, then allow the list. The kernel refuses "a" in a cgroup that has
    // children; in this hierarchy ours never has any (containers' own cgroups are made in the
    // memory and pids hierarchies only).
    if (auto err = WriteFile(dir + "/devices.deny", "a")) return err;
    for (const auto& d : cgroup.allowed_devices) {
      if (auto err = WriteFile(dir + "/devices.allow", DeviceRule(d))) return err;
    }
    for (const std::string& parent : LimitParents(rel)) {
      std::filesystem::create_directories(parent, ec);
      if (ec) return errors::Error::Errno(ec.value(), "create cgroup " + parent);
    }
  } else {
    if (auto err = AttachDeviceFilter(dir, cgroup.allowed_devices)) return err;
    if (auto err = EnableControllers(rel)) return err;
  }
  applied_.insert(rel);
  return {};
}

errors::Result<std::unique_ptr<ContainerCgroup>> Cgroups::Create(const Cgroup& cgroup,
                                                                 const std::string& id) {
  if (auto err = ValidateContainerID(id)) return errors::Fail(err);
  if (auto err = Apply(cgroup)) return errors::Fail(err);
  const std::string rel = cgroup.RelativePath();
  std::unique_ptr<ContainerCgroup> own(new ContainerCgroup());
  own->layout_ = layout_;
  own->memory_limit_ = cgroup.memory_limit;
  // In v1 the device list is the shared cgroup's, in the devices hierarchy; in v2 the shared
  // cgroup's filter governs its children.
  if (layout_ == CgroupLayout::V1) own->joined_.push_back(Dir(cgroup));
  auto make = [&](const std::string& dir) -> errors::Error {
    if (mkdir(dir.c_str(), 0755) != 0) return errors::Error::Errno(errno, "create cgroup " + dir);
    own->made_.push_back(dir);
    own->joined_.push_back(dir);
    return {};
  };
  auto set = [](const std::string& dir, const char* file, const std::string& value) {
    return WriteFile(dir + "/" + file, value);
  };
  const std::string memory = std::to_string(cgroup.memory_limit);
  if (layout_ == CgroupLayout::V2) {
    const std::string dir = root_ + "/" + rel + "/" + id;
    if (auto err = make(dir)) return errors::Fail(err);
    if (Has("memory")) own->memory_dir_ = dir;
    if (cgroup.memory_limit > 0) {
      if (auto err = set(dir, "memory.max", memory)) return errors::Fail(err);
      // No swap beyond the limit, and the whole container ends when one of its processes is
      // chosen.
      if (Exists(dir + "/memory.swap.max")) {
        if (auto err = set(dir, "memory.swap.max", "0")) return errors::Fail(err);
      }
      if (auto err = set(dir, "memory.oom.group", "1")) return errors::Fail(err);
    }
    if (cgroup.pids_limit > 0) {
      if (auto err = set(dir, "pids.max", std::to_string(cgroup.pids_limit))) {
        return errors::Fail(err);
      }
    }
    return own;
  }
  if (!memory_root_.empty()) {
    const std::string dir = memory_root_ + "/" + rel + "/" + id;
    if (auto err = make(dir)) return errors::Fail(err);
    own->memory_dir_ = dir;
    if (cgroup.memory_limit > 0) {
      if (auto err = set(dir, "memory.limit_in_bytes", memory)) return errors::Fail(err);
      // With swap accounting on, memory and swap together stay within the limit.
      if (Exists(dir + "/memory.memsw.limit_in_bytes")) {
        if (auto err = set(dir, "memory.memsw.limit_in_bytes", memory)) return errors::Fail(err);
      }
    }
  }
  if (!pids_root_.empty()) {
    const std::string dir = pids_root_ + "/" + rel + "/" + id;
    if (auto err = make(dir)) return errors::Fail(err);
    if (cgroup.pids_limit > 0) {
      if (auto err = set(dir, "pids.max", std::to_string(cgroup.pids_limit))) {
        return errors::Fail(err);
      }
    }
  }
  return own;
}

errors::Result<bool> Cgroups::RemoveLeftover(const Cgroup& cgroup, const std::string& id) {
  const std::string rel = cgroup.RelativePath();
  if (!ValidRelativePath(rel)) return errors::Fail(ErrBadCgroupPath.New(rel));
  if (auto err = ValidateContainerID(id)) return errors::Fail(err);
  bool removed = false;
  for (const std::string& parent : LimitParents(rel)) {
    const std::string dir = parent + "/" + id;
    if (rmdir(dir.c_str()) == 0) {
      removed = true;
    } else if (errno != ENOENT) {
      return errors::Fail(errors::Error::Errno(errno, "remove cgroup " + dir));
    }
  }
  return removed;
}

}  // namespace quorle::runtime
