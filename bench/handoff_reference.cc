// The reference for the pool's hand-off: the textbook blocking queue (one mutex, one condition
// variable, a deque of tokens) lending two tokens, measured the way daemon/pool_bench.cc measures
// DriverPool::Execute: one caller alone, and 64 callers sharing the two tokens in rounds of
// 10,000 takes each.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

class BlockingQueue {
 public:
  explicit BlockingQueue(int tokens) {
    for (int i = 0; i < tokens; ++i) items_.push_back(i);
  }
  int Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty(); });
    int t = items_.front();
    items_.pop_front();
    return t;
  }
  void Put(int t) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(t);
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;  // guards items_
  std::condition_variable cv_;
  std::deque<int> items_;
};

BlockingQueue& shared() {
  static BlockingQueue q(2);
  return q;
}

void BM_QueueTakePut(benchmark::State& state) {
  BlockingQueue& q = shared();
  for (auto _ : state) {
    int t = q.Take();
    benchmark::DoNotOptimize(t);
    q.Put(t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueTakePut)->UseRealTime();

// Each iteration: n threads each take and give back a token `per` times; the wall time covers
// all of them.
void BM_QueueShared(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int per = static_cast<int>(state.range(1));
  BlockingQueue& q = shared();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&] {
        for (int k = 0; k < per; ++k) {
          int t = q.Take();
          benchmark::DoNotOptimize(t);
          q.Put(t);
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * n * per);
}
BENCHMARK(BM_QueueShared)->Args({64, 10000})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
