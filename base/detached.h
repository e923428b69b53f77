// Running a function on a thread of its own that nobody joins.
//
//   if (auto err = base::RunDetached([this] { Wait(); })) Fail(err);
//
// Making a thread can fail (the process or its user at their limit of tasks, no memory for a
// stack); std::thread reports that by throwing, and a throw out of a callback of a library ends
// the process. RunDetached returns it as an error instead, and `fn` has not run: the caller still
// owns what `fn` would have done.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include "errors/error.h"

namespace quorle::base {

template <typename F>
[[nodiscard]] errors::Error RunDetached(F&& fn) {
  try {
    std::thread(std::forward<F>(fn)).detach();
    return {};
  } catch (const std::system_error& e) {
    return errors::Error::Errno(e.code().value(), "start a thread");
  }
}

}  // namespace quorle::base
