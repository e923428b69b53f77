#include "runtime/cgroup.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/format/format.h"
#include "base/unique_fd.h"

namespace quorle::runtime {
namespace {

inline const errors::Kind ErrNoCgroupHierarchy =
    errors::NewKind("no usable cgroup hierarchy at %s");
inline const errors::Kind ErrBadCgroupPath = errors::NewKind("invalid cgroup path %q");

errors::Error WriteFile(const std::string& path, const std::string& text) {
  base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return errors::Error::Errno(errno, "open " + path);
  if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return errors::Error::Errno(errno, format::Sprintf("write %q to %s", text, path));
  }
  return {};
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

}  // namespace

errors::Result<std::unique_ptr<Cgroups>> Cgroups::Open(const std::string& mount_root) {
  struct statfs st {};
  if (statfs(mount_root.c_str(), &st) != 0) {
    return errors::Fail(
        ErrNoCgroupHierarchy.Wrap(errors::Error::Errno(errno, "statfs"), mount_root));
  }
  if (st.f_type == CGROUP2_SUPER_MAGIC) {
    return std::unique_ptr<Cgroups>(new Cgroups(CgroupLayout::V2, mount_root));
  }
  std::string devices = mount_root + "/devices";
  if (statfs(devices.c_str(), &st) != 0 || st.f_type != CGROUP_SUPER_MAGIC ||
      access((devices + "/devices.allow").c_str(), W_OK) != 0) {
    return errors::Fail(ErrNoCgroupHierarchy.Wrap(
        errors::Error::Plain("neither a cgroup2 file system nor a writable v1 devices controller"),
        mount_root));
  }
  return std::unique_ptr<Cgroups>(new Cgroups(CgroupLayout::V1, devices));
}

std::string Cgroups::Dir(const Cgroup& cgroup) const { return root_ + "/" + cgroup.RelativePath(); }

errors::Error Cgroups::Apply(const Cgroup& cgroup) {
  std::string rel = cgroup.RelativePath();
  if (!ValidRelativePath(rel)) return ErrBadCgroupPath.New(rel);
  base::MutexLock lock(mu_);
  if (applied_.contains(rel)) return {};
  std::string dir = Dir(cgroup);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return errors::Error::Errno(ec.value(), "create cgroup " + dir);
  if (layout_ == CgroupLayout::V1) {
    // Deny everything, then allow the list. The kernel refuses "a" in a cgroup that has
    // children; ours never has any.
    if (auto err = WriteFile(dir + "/devices.deny", "a")) return err;
    for (const auto& d : cgroup.allowed_devices) {
      if (auto err = WriteFile(dir + "/devices.allow", DeviceRule(d))) return err;
    }
  } else {
    if (auto err = AttachDeviceFilter(dir, cgroup.allowed_devices)) return err;
  }
  applied_.insert(rel);
  return {};
}

errors::Error Cgroups::Join(const Cgroup& cgroup, pid_t pid) {
  if (auto err = Apply(cgroup)) return err;
  return WriteFile(Dir(cgroup) + "/cgroup.procs", std::to_string(pid));
}

}  // namespace quorle::runtime
