// Spawner: the one thread that clones the first process of every container.
//
// A container's init asks the kernel to SIGKILL it when its parent goes (PR_SET_PDEATHSIG, set
// right before it executes the program), so that no driver outlives the daemon that started it,
// however the daemon ended: a crash or SIGKILL leaves no drivers running. The kernel counts the
// parent per thread, not per process: the signal fires as soon as the *thread* that cloned the
// child exits, even while the rest of the process lives on. The threads that start containers
// (pool workers, request threads) come and go, so they never clone themselves; they hand the
// clone to the spawner's thread, which lives as long as its owner (the container factory). When
// the factory goes, its containers die with the thread, as the factory's reaper would kill them
// anyway.
//
// Jobs run one at a time, in the order given. Safe to use from several threads; neither copied
// nor moved.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "base/mutex.h"

namespace quorle::runtime {

class Spawner {
 public:
  // Starts the thread.
  Spawner();
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;
  // Runs the jobs already given, then ends the thread. Children cloned by it get their
  // parent-death signal then.
  ~Spawner();

  // Runs `job` on the spawner's thread and returns once it has run. `job` must not call Run.
  void Run(const std::function<void()>& job);

 private:
  struct Task {
    const std::function<void()>* job;
    bool done = false;  // guarded by mu_
  };
  void Loop();

  base::Mutex mu_;
  std::condition_variable cv_;               // signalled when a task is queued or done, or on stop
  std::deque<Task*> queue_ GUARDED_BY(mu_);  // tasks waiting for the thread, owned by callers
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace quorle::runtime
