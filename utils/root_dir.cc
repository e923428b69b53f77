/*
 * Confines file operations to one directory tree by anchoring them at a root descriptor. Lookups
 * go through resolve(), which lets the kernel treat the root as "/". A caller first gets a parent
 * descriptor, usually from Dir(), which makes missing directories through MkdirAll(), and then
 * hands it to a method that acts on the last name alone. Dir() keeps its latest descriptor in a
 * one-entry cache. The methods that replace or remove a name mark that cache stale before they
 * unlink, yet leave the descriptor open, because the `dir` they were given may be that very one.
 */
#include "utils/root_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quorle::utils {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." components of an unrooted path, which can't be undone
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // When no slash is left, j is the path's size, so i ends one past it and the loop stops.
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real name can be undone. For "a/../../b", "a" is pushed and popped, the second ".."
      // is kept with dotdots at 1, and the result is "../b".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

// Builds paths for messages only; nothing is opened through the result. A root of "/" already ends
// in a slash, so "a" gives "/a" and not "//a".
std::string join(const std::string& root, std::string_view rel) {
  if (rel == "." || rel.empty()) return root;
  std::string out = root;
  if (out.empty() || out.back() != '/') out += '/';
  out += rel;
  return out;
}

// Splits a clean relative path into its parent and its last component ("a" gives "." and "a").
std::pair<std::string_view, std::string_view> split(std::string_view rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {".", rel};
  // Both halves are views into the argument, whose storage must outlive them.
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

}  // namespace

errors::Result<RootDir> RootDir::Open(const std::string& path) {
  // The root's own path is looked up in the ordinary way, links included; confinement starts from
  // the descriptor this yields.
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::Error::Errno(errno, "open " + path));
  return RootDir(base::UniqueFd(fd), path);
}

errors::Result<base::UniqueFd> RootDir::resolve(std::string_view rel, int flags) {
  // The system call needs a terminated string, which a view doesn't promise, and it rejects an
  // empty path.
  std::string p(rel.empty() ? std::string_view(".") : rel);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // Magic links, such as those under /proc, jump straight to an object without a path walk, so
  // they are refused outright.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, root_.get(), p.c_str(), &how, sizeof how);
    if (fd >= 0) return base::UniqueFd(static_cast<int>(fd));
    // EAGAIN: a rename elsewhere raced with the lookup; the kernel asks for a retry.
    if (errno == EAGAIN && attempt < 16) continue;
    return errors::Fail(errors::Error::Errno(errno, "open " + join(path_, rel)));
  }
}

errors::Result<int> RootDir::Dir(std::string_view rel, bool create) {
  // The match is by text, so it relies on `rel` being clean. `create` doesn't matter on a hit, as
  // the directory was already found or made.
  if (cache_valid_ && cached_rel_ == rel) return cached_fd_.get();
  auto fd = resolve(rel, O_PATH | O_DIRECTORY);
  // A dangling link on the way also reports ENOENT and so reaches MkdirAll(). Other errors, such
  // as ENOTDIR for a file in the way, go back to the caller.
  if (!fd && fd.error().Code() == ENOENT && create) fd = MkdirAll(rel);
  if (!fd) return errors::Fail(fd.error());
  // Only success gets here, so a failed lookup leaves the earlier cache entry as it was.
  cached_rel_.assign(rel);
  cached_fd_ = std::move(*fd);
  cache_valid_ = true;
  return cached_fd_.get();
}

errors::Result<base::UniqueFd> RootDir::MkdirAll(std::string_view want) {
  // Make the missing directories one component at a time. Each prefix is resolved from the root
  // again, so a link met on the way is resolved in the root like everywhere else. A dangling link
  // is followed by hand (as the kernel would in the root) and the directories it names are made.
  std::string rel(want);
  for (int hops = 0;; ++hops) {
    // Each followed link costs one pass over the path. Passes 0 to 40 are allowed, which ends a
    // cycle of dangling links with ELOOP.
    if (hops > 40) return errors::Fail(errors::Error::Errno(ELOOP, "mkdir " + join(path_, want)));
    auto parent = resolve(".", O_PATH | O_DIRECTORY);
    if (!parent) return parent;
    std::string restart;
    size_t end = 0;
    while (end != std::string::npos && restart.empty()) {
      // For "a/b/c" the prefixes are "a", "a/b" and "a/b/c"; the last search finds no slash, and
      // npos both takes the whole path and ends the loop.
      end = rel.find('/', end == 0 ? 0 : end + 1);
      std::string prefix = rel.substr(0, end);
      auto [dir, name] = split(prefix);
      std::string n(name);
      auto next = resolve(prefix, O_PATH | O_DIRECTORY);
      if (!next && next.error().Code() == ENOENT) {
        // mkdirat doesn't follow a link in the last component, so a dangling link shows up as
        // EEXIST, which must pass here to reach the readlinkat below.
        if (::mkdirat(parent->get(), n.c_str(), 0755) != 0 && errno != EEXIST) {
          return errors::Fail(errors::Error::Errno(errno, "mkdir " + join(path_, prefix)));
        }
        char target[4096];
        // Succeeds only for a link; on a directory just made it fails, and the prefix is simply
        // resolved again. The length is used instead of a terminator, which readlinkat doesn't
        // write.
        ssize_t len = ::readlinkat(parent->get(), n.c_str(), target, sizeof target - 1);
        if (len > 0) {
          std::string t(target, static_cast<size_t>(len));
          std::string rest = end == std::string::npos ? "" : rel.substr(end);
          std::string base = t.front() == '/' ? "" : std::string(dir);
          // With "a/l/c" and l holding "../x", this cleans "/a/../x/c" to "/x/c" and restarts with
          // "x/c". A target "/x" drops the "a" and gives "x/c" too.
          restart = CleanPath("/" + base + "/" + t + rest).substr(1);
          // A target such as "missing/.." at the top cleans to "/", which leaves nothing after
          // substr. An empty `restart` would read as "no restart", so the root is spelled ".".
          if (restart.empty()) restart = ".";
          break;
        }
        next = resolve(prefix, O_PATH | O_DIRECTORY);
      }
      if (!next) return next;
      parent = std::move(next);
    }
    if (restart.empty()) return parent;
    rel = restart;
  }
}

errors::Result<base::UniqueFd> RootDir::Open(std::string_view rel, int flags) {
  return resolve(rel, flags);
}

void RootDir::DropCache() {
  // The descriptor itself stays open: a caller may be using it right now. The next Dir() call
  // replaces it.
  cache_valid_ = false;
}

errors::Result<base::UniqueFd> RootDir::CreateFile(int dir, std::string_view rel, mode_t mode) {
  std::string n(split(rel).second);
  // O_EXCL fails on whatever holds the name, even a dangling link, so an existing file is never
  // opened and overwritten in place.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir, n.c_str(), flags, mode);
  if (fd < 0 && errno == EEXIST) {
    // The name may be part of the cached path. If "l" links to ".", creating "l/l" replaces that
    // link itself, and the cached "l" would then stand for a directory it no longer leads to.
    DropCache();
    if (::unlinkat(dir, n.c_str(), 0) != 0 && errno != ENOENT) {
      return errors::Fail(errors::Error::Errno(errno, "open " + join(path_, rel)));
    }
    fd = ::openat(dir, n.c_str(), flags, mode);
  }
  if (fd < 0) return errors::Fail(errors::Error::Errno(errno, "open " + join(path_, rel)));
  return base::UniqueFd(fd);
}

errors::Error RootDir::Symlink(int dir, std::string_view rel, const std::string& target) {
  std::string n(split(rel).second);
  if (::symlinkat(target.c_str(), dir, n.c_str()) == 0) return {};
  if (errno != EEXIST) return errors::Error::Errno(errno, "symlink " + join(path_, rel));
  DropCache();
  if (::unlinkat(dir, n.c_str(), 0) != 0) {
    // Linux answers EISDIR when a plain unlink meets a directory. AT_REMOVEDIR then removes it
    // only if empty, so a populated one is an error.
    if (errno != EISDIR || ::unlinkat(dir, n.c_str(), AT_REMOVEDIR) != 0) {
      return errors::Error::Errno(errno, "remove " + join(path_, rel));
    }
  }
  if (::symlinkat(target.c_str(), dir, n.c_str()) != 0) {
    return errors::Error::Errno(errno, "symlink " + join(path_, rel));
  }
  return {};
}

errors::Error RootDir::Link(int target_dir, std::string_view target_rel, int dir,
                            std::string_view rel) {
  std::string t(split(target_rel).second), n(split(rel).second);
  const std::string what = "link " + join(path_, target_rel) + " " + join(path_, rel);
  if (::linkat(target_dir, t.c_str(), dir, n.c_str(), 0) == 0) return {};
  if (errno != EEXIST) return errors::Error::Errno(errno, what);
  DropCache();
  // There is no fallback for directories here, unlike in Symlink(). The target must be a different
  // directory entry from `rel`, or this would remove the very name to be linked.
  if (::unlinkat(dir, n.c_str(), 0) != 0) {
    return errors::Error::Errno(errno, "remove " + join(path_, rel));
  }
  if (::linkat(target_dir, t.c_str(), dir, n.c_str(), 0) != 0) {
    return errors::Error::Errno(errno, what);
  }
  return {};
}

errors::Result<std::vector<RootDir::Entry>> RootDir::list(int dir, const std::string& display) {
  // fdopendir takes over its descriptor, and an O_PATH one can't be read: open the directory
  // itself anew.
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::Error::Errno(errno, "open " + display));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return errors::Fail(errors::Error::Errno(err, "read directory " + display));
  }
  std::vector<Entry> entries;
  // readdir returns null both at the end and on failure; only errno tells them apart. It is
  // cleared before each call because the loop body can set it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems don't report a type, so the entry is examined without following links.
      // If that fails it counts as a non-directory.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      entries.push_back({std::string(n), is_dir});
    }
    errno = 0;
  }
  // Saved first, since closedir may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return errors::Fail(errors::Error::Errno(err, "read directory " + display));
  return entries;
}

errors::Result<std::vector<RootDir::Entry>> RootDir::List(std::string_view rel) {
  auto dir = resolve(rel, O_PATH | O_DIRECTORY);
  if (!dir) return errors::Fail(dir.error());
  return list(dir->get(), join(path_, rel));
}

errors::Error RootDir::RemoveChildren(int dir, const std::string& display) {
  // The whole listing is taken and its stream closed before anything is removed, so the deletions
  // can't disturb the iteration. Recursion with RemoveAt() then holds one descriptor per level of
  // depth.
  auto entries = list(dir, display);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    if (auto err = RemoveAt(dir, e.name, display + "/" + e.name)) return err;
  }
  return {};
}

errors::Error RootDir::RemoveAt(int dir, const std::string& name, const std::string& display) {
  // Trying a plain unlink first removes files and links without asking their type; only a refusal
  // that may mean "directory" goes on.
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return errors::Error::Errno(errno, "remove " + display);
  // A directory: O_NOFOLLOW makes sure it is one and not a link.
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::Error::Errno(errno, "remove " + display);
  base::UniqueFd child(fd);
  if (auto e = RemoveChildren(child.get(), display)) return e;
  child.Reset();
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return errors::Error::Errno(errno, "remove " + display);
  }
  return {};
}

errors::Error RootDir::RemoveAll(int dir, std::string_view rel) {
  DropCache();
  return RemoveAt(dir, std::string(split(rel).second), join(path_, rel));
}

}  // namespace quorle::utils
