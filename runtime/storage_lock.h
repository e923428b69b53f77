// StorageLock: one daemon per storage directory.
//
// Two daemons on one storage would install into the same image directories and, at start-up,
// each would delete what it takes for the other's leftovers. So the daemon takes an exclusive
// lock on the storage directory before it touches anything in it, and keeps it for the life of
// the process. The lock is an flock on the directory itself, held through a descriptor that
// containers do not inherit: it goes away with the daemon, also when the daemon is killed, and
// never with a driver left running.
#pragma once

#include <string>

#include "base/unique_fd.h"
#include "errors/error.h"

namespace quorle::runtime {

// Another process holds the lock, filled with the storage directory.
inline const errors::Kind ErrStorageInUse =
    errors::NewKind("storage %s is in use by another quorled");

class StorageLock {
 public:
  // Makes the directory `root` (0700, parents included) if it is missing and locks it without
  // waiting. Fails with ErrStorageInUse when another process holds it, or with the system's error.
  static errors::Result<StorageLock> Acquire(const std::string& root);

 private:
  explicit StorageLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

}  // namespace quorle::runtime
