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

class Container {
 public:
  virtual ~Container() = default;

  // The configuration the container was made with.
  virtual const runtime::Config& Config() const = 0;
  virtual std::string ID() const = 0;
  // The host PIDs of the processes in the container (its PID namespace); empty when none runs.
  virtual errors::Result<std::vector<pid_t>> Processes() = 0;
  // Start, then Wait.
  virtual errors::Error Run() = 0;
  // Sends `sig` to the container's first process.
  virtual errors::Error Signal(int sig) = 0;
  // Starts the process; returns once the program has been executed, or with the error of the
  // step that failed ("mount /proc: ...", "exec /opt/driver/bin/driver: no such file or
  // directory"), after destroying the container. A container starts once: a second Start fails
  // and leaves the running container alone.
  virtual errors::Error Start() = 0;
  virtual errors::Result<runtime::State> State() = 0;
  virtual errors::Result<runtime::Status> Status() = 0;
  // Sends SIGTERM to the first process twice (through the process handle, then through the
  // container) and returns without waiting. Fails when the process has ended or never started.
  virtual errors::Error Stop() = 0;
  // Blocks until the process has ended; fails when it never started.
  virtual errors::Error Wait() = 0;
  // Kills the process if it still runs, waits for it and removes the container's state.
  virtual errors::Error Destroy() = 0;
};

// The implementation: the Linux container, the container's own copy of the process record and
// the image configuration.
class container final : public Container {
 public:
  container(std::unique_ptr<LinuxContainer> lib, Process process, utils::ImageConfig image)
      : lib_(std::move(lib)), process_(std::move(process)), imageDescriptor_(std::move(image)) {}

  const runtime::Config& Config() const override { return lib_->Config(); }
  std::string ID() const override { return lib_->ID(); }
  errors::Result<std::vector<pid_t>> Processes() override { return lib_->Processes(); }
  errors::Error Run() override;
  errors::Error Signal(int sig) override { return lib_->Signal(sig); }
  errors::Error Start() override;
  errors::Result<runtime::State> State() override { return lib_->State(); }
  errors::Result<runtime::Status> Status() override { return lib_->Status(); }
  errors::Error Stop() override;
  errors::Error Wait() override { return lib_->Wait(); }
  errors::Error Destroy() override { return lib_->Destroy(); }

  // The Linux container underneath (exit information, for tests and tools).
  LinuxContainer& linux_container() { return *lib_; }

 private:
  const std::unique_ptr<LinuxContainer> lib_;
  Process process_;
  const utils::ImageConfig imageDescriptor_;
};

}  // namespace quorle::runtime
