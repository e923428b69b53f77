// UniqueFd: an owned file descriptor.
//
// A `UniqueFd` holds at most one descriptor and closes it when it is destroyed, reset or
// assigned over, so that no path out of a function leaks one. Moving hands the descriptor on;
// copying is not allowed. Not safe for concurrent use of one object; distinct objects are
// independent.
#pragma once

#include <unistd.h>

#include <utility>

namespace quorle::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd`; a negative value holds nothing.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  // The descriptor, or -1 when none is held.
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the object then holds none.
  int Release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any, and takes `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Closes the descriptor now and reports how that went: close(2)'s result, with errno set
  // when it is -1. A file that was written should be closed this way, since a failed close can
  // be the first report of a failed write. Holding nothing gives 0.
  int Close() {
    int fd = Release();
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace quorle::base
