// ControlService: the daemon's control protocol service, answered on the control listener — the
// counters of every pool and the state of every driver instance.
//
// Every answer carries the time spent in `elapsed`; a failure to read an instance's state is
// answered as the response's one error, with no states. Each call works on a fresh snapshot of
// the daemon's pools, so the service is safe for concurrent calls.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "daemon/pool.h"
#include "sdk/control/control.h"
#include "sdk/rpc/unary.h"

namespace quorle::daemon {

class ControlService final {
 public:
  // The daemon's pools by language, as Daemon::Current gives them.
  using Pools = std::function<std::map<std::string, std::shared_ptr<DriverPool>>()>;

  explicit ControlService(Pools pools);

  // Every pool the daemon has made, by language, including one whose start failed.
  grpc::Status DriverPoolStates(const control::DriverPoolStatesRequest& request,
                                control::DriverPoolStatesResponse* response);
  // Every member of every pool. One instance whose state cannot be read fails the whole list.
  // Reads every instance's container: it may wait.
  grpc::Status DriverInstanceStates(const control::DriverInstanceStatesRequest& request,
                                    control::DriverInstanceStatesResponse* response);

 private:
  const Pools pools_;
};

}  // namespace quorle::daemon
