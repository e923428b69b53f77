// ControlService: the daemon's answers to the control protocol — the counters of every pool and
// the state of every driver instance. Stateless: each call works on a fresh snapshot of the
// daemon's pools, so it is safe for concurrent calls.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/protocol/protocol.h"

namespace quorle::daemon {

class ControlService final : public protocol::Service {
 public:
  explicit ControlService(Daemon& daemon) : daemon_(daemon) {}

  // Every pool the daemon has made, by language, including one whose start failed.
  std::map<std::string, DriverPoolState> DriverPoolStates() override;
  // Every member of every pool. One instance whose state cannot be read fails the whole call.
  errors::Result<std::vector<DriverInstanceState>> DriverInstanceStates() override;

 private:
  Daemon& daemon_;
};

}  // namespace quorle::daemon
