#include "runtime/spawner.h"

namespace quorle::runtime {

Spawner::Spawner() {
  thread_ = std::thread([this] { Loop(); });
}

Spawner::~Spawner() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Spawner::Run(const std::function<void()>& job) {
  Task task{&job};
  base::MutexLock lock(mu_);
  queue_.push_back(&task);
  cv_.notify_all();
  lock.Wait(cv_, [&task]() REQUIRES(mu_) { return task.done; });
}

void Spawner::Loop() {
  for (;;) {
    Task* task = nullptr;
    {
      base::MutexLock lock(mu_);
      lock.Wait(cv_, [this]() REQUIRES(mu_) { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing is left to run
      task = queue_.front();
      queue_.pop_front();
    }
    (*task->job)();
    {
      base::MutexLock lock(mu_);
      task->done = true;  // the caller may return and free the task from here on
    }
    cv_.notify_all();
  }
}

}  // namespace quorle::runtime
