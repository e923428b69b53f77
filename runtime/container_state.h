// The status and state of a container, and the directory that records them on disk.
//
// Each container has a state directory `{storage}/containers/{id}/` made when the container is
// created; making it fails when it exists, which is what refuses a reused ID. It holds
// "state.json" (ID, first process's PID, creation time), rewritten whole (written aside and
// renamed) whenever it changes, and is removed by the container's destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace quorle::runtime {

// Numbered as the control protocol's Status, which the daemon reports by value.
enum class Status { Created = 0, Running = 1, Pausing = 2, Paused = 3, Stopped = 4 };

struct State {
  std::string id;
  // The host PID of the container's first process, 0 before it starts.
  pid_t init_process_pid = 0;
  std::chrono::system_clock::time_point created;
};

// Refused container IDs: empty, longer than 64 bytes (a host name's limit), or holding anything
// but ASCII letters, digits, "_", "-" and "." (an ID names a directory and must never climb out
// of the state directory).
inline const errors::Kind ErrInvalidContainerID = errors::NewKind("invalid container id %q");
inline const errors::Kind ErrContainerExists = errors::NewKind("container with id exists: %s");

errors::Error ValidateContainerID(std::string_view id);

class StateDir {
 public:
  // Creates `{root}/{id}` with permissions 0700; fails with ErrContainerExists when it exists.
  static errors::Result<StateDir> Create(const std::string& root, const std::string& id);

  const std::string& path() const { return path_; }
  // Writes the state file.
  errors::Error Save(const State& state) const;
  // Reads the state file back.
  errors::Result<State> Load() const;
  // Deletes the directory and everything in it; a missing directory is no error.
  errors::Error Remove() const;

 private:
  explicit StateDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace quorle::runtime
