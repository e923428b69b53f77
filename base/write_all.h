// WriteAll: every byte of a buffer written to a descriptor, however many write(2) calls it takes.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "errors/error.h"

namespace quorle::base {

// Writes all of `data` to `fd`, retrying short writes and EINTR. Fails with the errno of the
// first other failure, as "write <what>: <reason>"; part of `data` may have been written then.
inline errors::Error WriteAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Error::Errno(errno, "write " + what);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace quorle::base
