/*
 * Adapts one shared runtime::Runtime to the daemon's DriverRuntime interface: containers, installs
 * and the root path come from that instance, while driver images are made by a free function that
 * is not given it.
 */
#include "daemon/driver_runtime.h"

namespace quorle::daemon {
namespace {

class driverRuntime final : public DriverRuntime {
 public:
  explicit driverRuntime(std::shared_ptr<runtime::Runtime> runtime)
      : runtime_(std::move(runtime)) {}

  // The reference is to the runtime's own member, so it must not be used after the runtime is
  // gone.
  const std::string& Root() const override { return runtime_->Root; }

  errors::Result<std::unique_ptr<runtime::Container>> Container(
      const std::string& id, const runtime::DriverImage& image, const runtime::Process& process,
      const runtime::ConfigFactory& factory) override {
    return runtime_->Container(id, image, process, factory);
  }

  errors::Result<std::shared_ptr<const runtime::DriverImage>> NewDriverImage(
      const std::string& name) override {
    return runtime::NewDriverImage(name);
  }

  errors::Error InstallDriver(const runtime::DriverImage& image, bool update) override {
    return runtime_->InstallDriver(image, update);
  }

  void KillContainers(std::chrono::nanoseconds grace) override {
    // Without a factory there is nothing to ask, and the call returns at once whatever the grace.
    if (runtime_->factory()) runtime_->factory()->KillAll(grace);
  }

 private:
  const std::shared_ptr<runtime::Runtime> runtime_;
};

}  // namespace

std::shared_ptr<DriverRuntime> NewDriverRuntime(std::shared_ptr<runtime::Runtime> runtime) {
  return std::make_shared<driverRuntime>(std::move(runtime));
}

}  // namespace quorle::daemon
