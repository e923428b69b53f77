#include "runtime/container.h"

#include <signal.h>

namespace quorle::runtime {

errors::Error Container::Start() {
  // The image's entries first, then the process's own, concatenated: a name set in both is
  // there twice.
  std::vector<std::string> env = image_config_.config.env;
  env.insert(env.end(), process_.env.begin(), process_.env.end());
  Process p = process_;
  p.env = std::move(env);
  if (auto err = lib_->Start(p)) {
    // A second Start is the caller's mistake, not a failed start: the container that runs
    // stays as it is.
    if (!ErrContainerStarted.Is(err)) lib_->Destroy();
    return err;
  }
  process_.env = std::move(p.env);
  return {};
}

errors::Error Container::Run() {
  if (auto err = Start()) return err;
  return Wait();
}

errors::Error Container::Stop() {
  // Two requests reach the same process, the program, which is the container's first process.
  // Standard signals do not queue, so the program may see one SIGTERM or two.
  if (auto err = lib_->Signal(SIGTERM)) return err;
  return lib_->Signal(SIGTERM);
}

}  // namespace quorle::runtime
