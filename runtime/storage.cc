#include "runtime/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/temp_dir.h"
#include "base/unique_fd.h"
#include "sdk/server/logger.h"
#include "utils/root_dir.h"

namespace quorle::runtime {

namespace {

bool IsDigestName(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The names of the directories in `dir` (symbolic links don't count), sorted. A directory that
// doesn't exist has none.
errors::Result<std::vector<std::string>> SubdirectoryNames(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return errors::Fail(errors::Error::Errno(errno, "open directory " + dir));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // Deleted meanwhile.
      int err = errno;
      closedir(d);
      return errors::Fail(errors::Error::Errno(err, "stat " + dir + "/" + std::string(name)));
    }
    if (S_ISDIR(st.st_mode)) names.emplace_back(name);
    errno = 0;
  }
  int err = errno;
  closedir(d);
  if (err != 0) return errors::Fail(errors::Error::Errno(err, "read directory " + dir));
  std::sort(names.begin(), names.end());
  return names;
}

// The root file system of a base directory: its only subdirectory.
errors::Result<std::string> RootFSOf(const std::string& base) {
  auto names = SubdirectoryNames(base);
  if (!names) return errors::Fail(names.error());
  if (names->empty()) return errors::Fail(ErrDriverNotInstalled.New());
  if (names->size() > 1) return errors::Fail(ErrDirtyDriverStorage.New());
  return base + "/" + names->front();
}

errors::Result<DriverImageStatus> StatusOf(const std::string& rootfs, std::string reference) {
  auto loaded = manifest::Load(rootfs + "/manifest.toml");
  if (!loaded) return errors::Fail(loaded.error());
  DriverImageStatus status;
  status.reference = std::move(reference);
  status.digest = NewDigest(rootfs.substr(rootfs.rfind('/') + 1));
  status.manifest = std::make_shared<const manifest::Manifest>(std::move(*loaded));
  return status;
}

// A private directory for one install or removal below `parent` (made when missing), deleted
// with whatever is left in it on every exit.
errors::Result<base::TempDir> MakeStagingDir(const std::string& parent) {
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return errors::Fail(errors::Error::Errno(ec.value(), "make directory " + parent));
  return base::TempDir::Make("install-", parent);
}

errors::Error Rename(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    return errors::Error::Errno(errno, "rename " + from + " to " + to);
  }
  return {};
}

// Makes the missing `points` in the root file system `rootfs`, every path resolved inside it (an
// image's links never lead out of it). A point the image has already, as whatever type, stays
// as it is, and so does a link that leads nowhere.
errors::Error MakeMountPoints(const std::string& rootfs, const std::vector<std::string>& points) {
  if (points.empty()) return {};
  auto root = utils::RootDir::Open(rootfs);
  if (!root) return root.error();
  for (const std::string& point : points) {
    const std::string rel = utils::CleanPath(point.substr(point.find_first_not_of('/')));
    if (point.ends_with('/')) {
      if (auto dir = root->Dir(rel, true); !dir) return dir.error();
      continue;
    }
    if (root->Open(rel, O_PATH)) continue;
    const auto slash = rel.rfind('/');
    auto parent = root->Dir(slash == std::string::npos ? "." : rel.substr(0, slash), true);
    if (!parent) return parent.error();
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    base::UniqueFd file(
        openat(*parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file && errno != EEXIST) {
      return errors::Error::Errno(errno, "create mount point " + rootfs + "/" + rel);
    }
  }
  return {};
}

}  // namespace

Storage::Storage(std::string root, std::vector<std::string> mount_points)
    : root_(std::move(root)), path_(root_ + "/images"), mount_points_(std::move(mount_points)) {}

// The storage name is cleaned lexically, like a relative path, and must stay strictly below the
// images directory: a name of another transport may hold "..", and Remove deletes what it finds.
errors::Result<std::string> Storage::BasePath(const DriverImage& image) const {
  std::string name = image.Name();
  std::vector<std::string_view> parts;
  std::string_view rest = name;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return errors::Fail(ErrInvalidStorageName.New(name));
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return errors::Fail(ErrInvalidStorageName.New(name));
  std::string path = path_;
  for (auto part : parts) {
    path += "/";
    path += part;
  }
  return path;
}

errors::Result<std::string> Storage::RootFS(const DriverImage& image) const {
  auto base = BasePath(image);
  if (!base) return errors::Fail(base.error());
  return RootFSOf(*base);
}

errors::Error Storage::Install(const DriverImage& image, bool update) {
  auto base = BasePath(image);
  if (!base) return base.error();
  auto current = RootFSOf(*base);
  if (!current && !ErrDriverNotInstalled.Is(current.error())) return current.error();
  if (current && !update) return {};

  auto digest = image.Digest();
  if (!digest) return digest.error();
  server::Process().Debugf("installing driver image %s with digest %s", image.Name(),
                           digest->String());
  auto staging = MakeStagingDir(root_ + "/tmp");
  if (!staging) return staging.error();
  std::string staged = staging->path() + "/" + digest->String();
  if (auto err = image.WriteTo(staged)) return err;
  if (auto err = MakeMountPoints(staged, mount_points_)) return err;

  std::error_code ec;
  std::filesystem::create_directories(*base, ec);
  if (ec) return errors::Error::Errno(ec.value(), "make directory " + *base);
  // Retire the installed copy first with one rename, so that there is never a second root file
  // system beside it nor a half-deleted one in its place; it is deleted with the staging
  // directory, or put back if the new copy cannot be moved in.
  std::string retired = staging->path() + "/retired";
  if (current) {
    if (auto err = Rename(*current, retired)) return err;
  }
  std::string target = *base + "/" + digest->String();
  if (auto err = Rename(staged + ".json", target + ".json")) {
    if (current) (void)Rename(retired, *current);
    return err;
  }
  if (auto err = Rename(staged, target)) {
    if (current) (void)Rename(retired, *current);
    return err;
  }
  return {};
}

errors::Result<DriverImageStatus> Storage::Status(const DriverImage& image) const {
  auto base = BasePath(image);
  if (!base) return errors::Fail(base.error());
  auto rootfs = RootFSOf(*base);
  if (!rootfs) return errors::Fail(rootfs.error());
  return StatusOf(*rootfs, base->substr(path_.size() + 1));
}

errors::Error Storage::Remove(const DriverImage& image) {
  auto rootfs = RootFS(image);
  if (!rootfs) return rootfs.error();
  // Moved out with one rename before it is deleted, so that an interrupted deletion never leaves
  // a half-deleted tree that would pass for an installed image.
  auto staging = MakeStagingDir(root_ + "/tmp");
  if (!staging) return staging.error();
  std::string removed = staging->path() + "/removed";
  if (auto err = Rename(*rootfs, removed)) return err;
  std::error_code ec;
  std::filesystem::remove_all(removed, ec);
  if (ec) return errors::Error::Errno(ec.value(), "remove " + removed);
  return {};
}

// Storage names may span several directory levels, so the tree is walked: a directory holding a
// subdirectory named by a digest is a base directory (its other subdirectories, if any, make it
// dirty); any other directory is a level of a storage name and is walked into. Empty base
// directories, left by Remove, hold no image.
errors::Result<std::vector<DriverImageStatus>> Storage::List() const {
  std::vector<DriverImageStatus> out;
  std::vector<std::string> pending;  // Relative paths still to visit, walked in name order.
  auto top = SubdirectoryNames(path_);
  if (!top) return errors::Fail(top.error());
  for (auto it = top->rbegin(); it != top->rend(); ++it) pending.push_back(*it);
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    std::string dir = path_ + "/" + rel;
    auto names = SubdirectoryNames(dir);
    if (!names) return errors::Fail(names.error());
    if (std::any_of(names->begin(), names->end(), IsDigestName)) {
      auto rootfs = RootFSOf(dir);
      if (!rootfs) return errors::Fail(rootfs.error());
      auto status = StatusOf(*rootfs, rel);
      if (!status) return errors::Fail(status.error());
      out.push_back(std::move(*status));
      continue;
    }
    for (auto it = names->rbegin(); it != names->rend(); ++it) pending.push_back(rel + "/" + *it);
  }
  return out;
}

}  // namespace quorle::runtime
