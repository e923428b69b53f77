#include "daemon/control_service.h"

namespace quorle::daemon {

std::map<std::string, DriverPoolState> ControlService::DriverPoolStates() {
  std::map<std::string, DriverPoolState> states;
  for (const auto& [language, pool] : daemon_.Current()) states[language] = pool->State();
  return states;
}

errors::Result<std::vector<DriverInstanceState>> ControlService::DriverInstanceStates() {
  std::vector<DriverInstanceState> states;
  for (const auto& [language, pool] : daemon_.Current()) {
    for (const auto& driver : pool->Current()) {
      auto state = driver->State();
      if (!state) return errors::Fail(state.error());
      states.push_back(std::move(*state));
    }
  }
  return states;
}

}  // namespace quorle::daemon
