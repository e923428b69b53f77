// ScopeGuard: clean-up that runs on every way out of a scope.
//
//   auto remove_temporary = base::ScopeGuard([&] { unlink(tmp.c_str()); });
//   ... any return, or an exception, runs the clean-up ...
//   remove_temporary.Dismiss();  // success: keep the file
//
// The function runs once, when the guard is destroyed, unless `Dismiss` was called. It must not
// throw. Neither copyable nor movable, so the clean-up belongs to exactly one scope.
#pragma once

#include <utility>

namespace quorle::base {

template <typename F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (armed_) f_();
  }

  // The clean-up will not run.
  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace quorle::base
