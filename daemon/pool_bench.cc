// Cost of lending an instance: Execute with a no-op function on a pool of two started instances,
// for one caller and for many callers sharing the two.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/pool.h"

namespace quorle::daemon {
namespace {

class NopDriver : public Driver {
 public:
  explicit NopDriver(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  rpc::Client* Service() override { return nullptr; }
  errors::Error Start() override { return {}; }
  errors::Result<DriverInstanceState> State() override { return DriverInstanceState(); }
  errors::Result<ContainerStatus> Status() override {
    return ::quorle::server::daemon::protocol::RUNNING;
  }
  errors::Error Stop() override { return {}; }
  errors::Error Kill() override { return {}; }

 private:
  std::string id_;
};

// One pool of exactly two instances, shared by every benchmark; its scaling task runs.
DriverPool& BenchPool() {
  static std::shared_ptr<DriverPool> pool = [] {
    int n = 0;
    auto p = NewDriverPool([n]() mutable -> errors::Result<std::shared_ptr<Driver>> {
      return std::make_shared<NopDriver>("bench-" + std::to_string(n++));
    });
    p->SetScalingPolicy(
        std::make_unique<MinMax>(std::make_unique<Aimd>(1, 0.5), /*min=*/2, /*max=*/2));
    p->SetLogger(
        server::NewLoggerTo([](std::string_view) {}, server::Level::Info, server::Format::Text));
    if (auto err = p->Start()) std::abort();
    return p;
  }();
  return *pool;
}

const Function& nop() {
  static const Function fn = [](Driver&) { return errors::Error(); };
  return fn;
}

// One caller with idle instances: the cost of one Execute round trip.
void BM_Execute(benchmark::State& state) {
  DriverPool& pool = BenchPool();
  for (auto _ : state) {
    auto err = pool.Execute(nop());
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Execute)->UseRealTime();

// A fixed crew of caller threads that run rounds of Executes on the shared pool. Each benchmark
// iteration is one round: every caller runs a fixed number of Executes, and the round ends when the
// last one is done, so the wall-clock time covers all callers (Google Benchmark's own per-thread
// timers do not when there are more threads than cores).
class Callers {
 public:
  explicit Callers(int n, int per_round) : per_round_(per_round) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Callers() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Round() {
    std::unique_lock lock(mu_);
    ++round_;
    left_ = static_cast<int>(threads_.size());
    cv_.notify_all();
    done_.wait(lock, [&] { return left_ == 0; });
  }
  int64_t Failures() const { return failures_.load(); }

 private:
  void work() {
    DriverPool& pool = BenchPool();
    int64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return quit_ || round_ != seen; });
        if (quit_) return;
        seen = round_;
      }
      for (int i = 0; i < per_round_; ++i) {
        if (pool.Execute(nop())) failures_.fetch_add(1);
      }
      std::lock_guard lock(mu_);
      if (--left_ == 0) done_.notify_one();
    }
  }

  const int per_round_;
  std::mutex mu_;  // guards round_, left_ and quit_
  std::condition_variable cv_, done_;
  int64_t round_ = 0;
  int left_ = 0;
  bool quit_ = false;
  std::atomic<int64_t> failures_{0};
  std::vector<std::thread> threads_;
};

// Callers sharing the pool's two instances.
void BM_ExecuteShared(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int per_round = static_cast<int>(state.range(1));
  Callers crew(n, per_round);
  for (auto _ : state) crew.Round();
  if (crew.Failures() > 0) state.SkipWithError("Execute failed");
  state.SetItemsProcessed(state.iterations() * n * per_round);
}
// Rounds long enough that every caller queues up: the steady state, in which each return of an
// instance wakes the caller that has waited longest.
BENCHMARK(BM_ExecuteShared)->Args({64, 10000})->UseRealTime();

}  // namespace
}  // namespace quorle::daemon

BENCHMARK_MAIN();
