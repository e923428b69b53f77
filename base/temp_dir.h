// TempDir: a private directory that is removed, with everything below it, when its owner goes.
//
// `Make` creates a new directory with mkdtemp(3): mode 0700, a name no other caller can have
// been given. The object owns it: destruction removes the whole tree, so a staging area or a
// scratch space disappears on every way out of the code that made it, success or failure.
// Removal never fails loudly: what cannot be removed is left behind. Moving hands the directory
// on; copying is not allowed. Not safe for concurrent use of one object.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "errors/error.h"

namespace quorle::base {

class TempDir {
 public:
  // Makes the directory `parent`/`prefix`XXXXXX, the X's replaced by random characters. The
  // parent must exist. Fails with "make temporary directory <pattern>: <errno text>".
  static errors::Result<TempDir> Make(std::string_view prefix, const std::string& parent);
  // The same in the system's temporary directory: $TMPDIR when it is set and not empty, else
  // /tmp.
  static errors::Result<TempDir> Make(std::string_view prefix);

  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&& other) noexcept {
    if (this != &other) {
      Remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { Remove(); }

  // The directory's path: the parent, "/", the prefix and the six characters (empty once moved
  // from).
  const std::string& path() const { return path_; }
  // The path of `name` inside the directory: path() "/" name.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  void Remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }

  std::string path_;
};

inline errors::Result<TempDir> TempDir::Make(std::string_view prefix, const std::string& parent) {
  const std::string pattern = parent + "/" + std::string(prefix) + "XXXXXX";
  std::string path = pattern;  // mkdtemp fills in the X's, even when it fails
  if (::mkdtemp(path.data()) == nullptr) {
    return errors::Fail(errors::Error::Errno(errno, "make temporary directory " + pattern));
  }
  return TempDir(std::move(path));
}

inline errors::Result<TempDir> TempDir::Make(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  return Make(prefix, tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
}

}  // namespace quorle::base
