/*
 * Turns a directory path into a held lock by creating, opening and flocking it in that order, then
 * handing the descriptor to the returned object.
 */
#include "runtime/storage_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace quorle::runtime {

errors::Result<StorageLock> StorageLock::Acquire(const std::string& root) {
  std::error_code ec;
  // True only when the directory was newly made, so an existing one keeps its mode.
  if (std::filesystem::create_directories(root, ec)) {
    chmod(root.c_str(), 0700);
  } else if (ec) {
    return errors::Fail(errors::Error::Errno(ec.value(), "make directory " + root));
  }
  base::UniqueFd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errors::Fail(errors::Error::Errno(errno, "open " + root));
  // flock belongs to this open file description, so a second Acquire within the same process fails
  // too.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return errors::Fail(ErrStorageInUse.New(root));
    return errors::Fail(errors::Error::Errno(errno, "lock " + root));
  }
  return StorageLock(std::move(fd));
}

}  // namespace quorle::runtime
