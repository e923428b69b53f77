// The daemon's driver runtime: image names, the image storage and the containers, on the
// daemon's storage directory.
#pragma once

#include <memory>
#include <string>

#include "daemon/daemon.h"
#include "runtime/runtime.h"

namespace quorle::daemon {

// A DriverRuntime over `runtime` (already initialised), which holds the image storage.
std::shared_ptr<DriverRuntime> NewDriverRuntime(std::shared_ptr<runtime::Runtime> runtime);

}  // namespace quorle::daemon
