// The container's init: the daemon's own executable, started again with the argument "init" as
// the first process of a new container, sets the container up and becomes the driver program.
//
// Hand-off with the parent (the runtime that started it), over a stream socket inherited at the
// descriptor named by the environment variable kInitFdEnv:
//   1. the parent joins the init to the container's cgroup, then sends the init request
//      (a 4-byte little-endian length and that many bytes of JSON, see InitRequest);
//   2. the init mounts, makes devices, pivots into the root, drops capabilities and so on; the
//      first failure is sent back as the error's text ("mount /proc: no such device") and the
//      init exits;
//   3. right before executing the program the init sends kExecMarker; the socket is
//      close-on-exec, so a successful exec ends the stream there, and a failed one is followed
//      by its error text ("exec /opt/driver/bin/driver: no such file or directory").
// The parent thus learns exactly whether the program runs, and why not. The environment
// variable kInitParentEnv holds the PID of the daemon (as its /proc shows it): the program is
// killed when the daemon's thread that cloned the init ends (see spawner.h), and the init checks
// right before the exec that the daemon had not ended already.
#pragma once

#include "errors/error.h"

namespace quorle::runtime {

inline constexpr char kInitFdEnv[] = "_QUORLE_INIT_FD";
inline constexpr char kInitParentEnv[] = "_QUORLE_INIT_PARENT";
inline constexpr char kExecMarker = 'E';

// Runs the init. On success it never returns: the process becomes the container's program.
// Returns the failure, already reported to the parent when the hand-off socket was there.
errors::Error RunContainerInit();

}  // namespace quorle::runtime
