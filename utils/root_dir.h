// File-system operations confined to a directory tree.
//
// A `RootDir` holds a descriptor of a directory (the root) and performs every operation on a
// path relative to it with openat2(2) and RESOLVE_IN_ROOT: the kernel resolves the path, and
// every symbolic link met on the way, as if the root were the file system's root directory. An
// absolute link target starts at the root and ".." at the root stays there, so no path and no
// link stored in the tree can lead an operation outside it, whatever an earlier step wrote.
//
// Operations that act on a name (create, link, remove) open the name's parent directory that way
// and then act on the last component alone with the *at(2) calls, never following a link in that
// last component: replacing a link named "x" replaces the link, not what it points to.
//
// The last parent directory opened is cached, since the entries of a tar stream usually come
// directory by directory. Any operation that removes or replaces something drops the cache, so a
// cached descriptor never stands for a path that now resolves elsewhere.
//
// Not safe for concurrent use; the tree must not be changed by anyone else meanwhile.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "errors/error.h"

namespace quorle::utils {

// Lexical clean of a slash-separated path, as Go's path.Clean: repeated "/" collapse, "."
// components go, ".." removes the component before it (at the start of a rooted path it is
// dropped), a trailing "/" goes; the empty path gives ".".
std::string CleanPath(std::string_view path);

class RootDir {
 public:
  // Opens the directory `path` as the root; error texts show paths below `path`.
  static errors::Result<RootDir> Open(const std::string& path);

  RootDir(RootDir&&) = default;
  RootDir& operator=(RootDir&&) = default;

  // All `rel` arguments below are clean relative paths ("a/b", "." for the root); names are
  // single components other than "", "." and "..".

  // A descriptor (O_PATH) of the directory `rel`, resolved in the root. With `create`, missing
  // directories along the way are made with mode 0755 (less the file-creation mask). The
  // descriptor belongs to the cache: it stays valid until the next call of any method.
  errors::Result<int> Dir(std::string_view rel, bool create);

  // Opens `rel` resolved in the root (following a final link in the root too) with `flags`.
  errors::Result<base::UniqueFd> Open(std::string_view rel, int flags);

  // The methods below act on the last component of `rel` inside `dir`, the descriptor of the
  // parent of `rel`; error texts show the whole path.

  // Creates the regular file `rel` for writing with `mode`; whatever non-directory is there
  // already (file, link, ...) is removed first, so that a file hard-linked to it keeps its content.
  errors::Result<base::UniqueFd> CreateFile(int dir, std::string_view rel, mode_t mode);

  // Creates the symbolic link `rel` holding `target`; an existing file, link or empty directory
  // there is replaced.
  errors::Error Symlink(int dir, std::string_view rel, const std::string& target);

  // Creates the hard link `rel` to `target_rel` in `target_dir` (a link in the target's last
  // component is linked itself, not followed); an existing non-directory at `rel` is replaced.
  errors::Error Link(int target_dir, std::string_view target_rel, int dir, std::string_view rel);

  // Removes `rel` and, if it is a directory, everything below it. Links are removed, never
  // followed. A missing name is no error.
  errors::Error RemoveAll(int dir, std::string_view rel);

  // The entries of the directory `rel` (resolved in the root), without "." and "..", each with
  // whether it is a directory itself (a link never counts as one).
  struct Entry {
    std::string name;
    bool is_dir;
  };
  errors::Result<std::vector<Entry>> List(std::string_view rel);

  // Forgets the cached parent directory.
  void DropCache();

  const std::string& path() const { return path_; }

 private:
  RootDir(base::UniqueFd root, std::string path) : root_(std::move(root)), path_(std::move(path)) {}
  errors::Result<base::UniqueFd> resolve(std::string_view rel, int flags);
  errors::Result<base::UniqueFd> MkdirAll(std::string_view rel);
  errors::Result<std::vector<Entry>> list(int dir, const std::string& display);
  errors::Error RemoveChildren(int dir, const std::string& display);
  errors::Error RemoveAt(int dir, const std::string& name, const std::string& display);

  base::UniqueFd root_;
  std::string path_;
  // The cache: the last directory that Dir() resolved, and its path relative to the root.
  std::string cached_rel_;
  base::UniqueFd cached_fd_;
  bool cache_valid_ = false;
};

}  // namespace quorle::utils
