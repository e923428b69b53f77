// Container: a driver program running in a Linux container of its own.
//
// The runtime (runtime.h) makes containers from an installed image's root file system, the
// image's configuration and a Process. A container is created with no process running; Start
// runs the process as the container's first process with the image's environment followed by
// the process's own, and a failed Start destroys the container. Stop asks the program to end
// (SIGTERM) without waiting; Destroy kills what still runs and removes the container's state.
//
// The caller owns the container. Start runs once; Stop, Signal, Status, State and Processes may
// be called from other threads while the process runs. A container dropped while its program
// runs leaves the program running; its state is cleaned up when it ends.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "runtime/container_config.h"
#include "runtime/container_state.h"
#include "runtime/linux_container.h"
#include "runtime/process.h"
#include "utils/image_config.h"

namespace quorle::runtime {

class Container final {
 public:
  // A container over the Linux container `lib`, which runs `process` in an image configured by
  // `image` when started.
  Container(std::unique_ptr<LinuxContainer> lib, Process process, utils::ImageConfig image)
      : lib_(std::move(lib)), process_(std::move(process)), image_config_(std::move(image)) {}
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // The configuration the container was made with.
  const runtime::Config& Config() const { return lib_->Config(); }
  std::string ID() const { return lib_->ID(); }
  // The host PIDs of the processes in the container (its PID namespace); empty when none runs.
  errors::Result<std::vector<pid_t>> Processes() { return lib_->Processes(); }
  // Start, then Wait.
  errors::Error Run();
  // Sends `sig` to the container's first process.
  errors::Error Signal(int sig) { return lib_->Signal(sig); }
  // Starts the process; returns once the program has been executed, or with the error of the
  // step that failed ("mount /proc: ...", "exec /opt/driver/bin/driver: no such file or
  // directory"), after destroying the container. A container starts once: a second Start fails
  // and leaves the running container alone.
  errors::Error Start();
  errors::Result<runtime::State> State() { return lib_->State(); }
  errors::Result<runtime::Status> Status() { return lib_->Status(); }
  // Sends SIGTERM to the first process twice (through the process handle, then through the
  // container) and returns without waiting. Fails when the process has ended or never started.
  errors::Error Stop();
  // Blocks until the process has ended; fails when it never started.
  errors::Error Wait() { return lib_->Wait(); }
  // Kills the process if it still runs, waits for it and removes the container's state.
  errors::Error Destroy() { return lib_->Destroy(); }
  // How many of its processes the kernel ended at the container's memory limit.
  errors::Result<int64_t> OomKills() { return lib_->OomKills(); }

  // The Linux container underneath (exit information, for tests and tools).
  LinuxContainer& linux_container() { return *lib_; }

 private:
  const std::unique_ptr<LinuxContainer> lib_;
  Process process_;  // the process record, with the image's environment once started
  const utils::ImageConfig image_config_;
};

}  // namespace quorle::runtime
