// WriteAll and SendAll: every byte of a buffer written to a descriptor, however many calls it
// takes.
#pragma once

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "errors/error.h"

namespace quorle::base {

namespace internal {

// Calls `put(data, size)` (a write(2)-like call) until all of `data` is taken, retrying short
// writes and EINTR; fails with the errno of the first other failure, as "<verb> <what>: <reason>".
template <typename Put>
errors::Error PutAll(std::string_view data, Put put, const char* verb, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = put(data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Error::Errno(errno, std::string(verb) + " " + what);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace internal

// Writes all of `data` to `fd`, retrying short writes and EINTR. Fails with the errno of the
// first other failure, as "write <what>: <reason>"; part of `data` may have been written then.
inline errors::Error WriteAll(int fd, std::string_view data, const std::string& what) {
  return internal::PutAll(
      data, [fd](const char* p, size_t n) { return ::write(fd, p, n); }, "write", what);
}

// WriteAll for a socket, sent with MSG_NOSIGNAL: a peer that has gone away fails the call with
// EPIPE ("send <what>: Broken pipe") instead of raising SIGPIPE in the whole process.
inline errors::Error SendAll(int fd, std::string_view data, const std::string& what) {
  return internal::PutAll(
      data, [fd](const char* p, size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); }, "send", what);
}

}  // namespace quorle::base
