// Cost of lending an instance: Execute with a no-op function on a pool of two started instances.
#include <benchmark/benchmark.h>

#include <memory>

#include "daemon/pool.h"

namespace quorle::daemon {
namespace {

class nopDriver : public Driver {
 public:
  explicit nopDriver(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  ::quorle::sdk::v1::protocol::ProtocolService::StubInterface* Service() override {
    return nullptr;
  }
  errors::Error Start() override { return {}; }
  errors::Result<DriverInstanceState> State() override { return DriverInstanceState(); }
  errors::Result<ContainerStatus> Status() override {
    return ::quorle::server::daemon::protocol::RUNNING;
  }
  errors::Error Stop() override { return {}; }

 private:
  std::string id_;
};

// One pool of exactly two instances, shared by every benchmark; its scaling task runs.
DriverPool& benchPool() {
  static std::shared_ptr<DriverPool> pool = [] {
    int n = 0;
    auto p = NewDriverPool([n]() mutable -> errors::Result<std::shared_ptr<Driver>> {
      return std::make_shared<nopDriver>("bench-" + std::to_string(n++));
    });
    p->SetScalingPolicy(
        std::make_unique<minMax>(std::make_unique<aimd>(1, 0.5), /*min=*/2, /*max=*/2));
    p->SetLogger(
        server::NewLoggerTo([](std::string_view) {}, server::Level::Info, server::Format::Text));
    if (auto err = p->Start()) std::abort();
    return p;
  }();
  return *pool;
}

void BM_Execute(benchmark::State& state) {
  DriverPool& pool = benchPool();
  const Function nop = [](Driver&) { return errors::Error(); };
  for (auto _ : state) {
    auto err = pool.Execute(nop);
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
}
// One caller with idle instances, and 64 callers sharing the two instances.
BENCHMARK(BM_Execute)->Threads(1)->Threads(64)->UseRealTime();

}  // namespace
}  // namespace quorle::daemon

BENCHMARK_MAIN();
