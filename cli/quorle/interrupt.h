// Ctrl-C for a batch run: the first SIGINT or SIGTERM asks the run to stop after the requests in
// flight; a second one ends the process at once with status 130.
//
// The constructor blocks both signals in the calling thread, so it must run before any other
// thread starts (gRPC starts threads when a channel is made): every thread inherits the mask, and
// the signals are read only from a signalfd by this object's own thread. The destructor wakes
// that thread through an eventfd and joins it.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace quorle::cli {

class Interrupt {
 public:
  // `on_first`, when given, is called on the watching thread at the first signal.
  explicit Interrupt(std::function<void()> on_first = nullptr);
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;
  ~Interrupt();

  // Set by the first signal.
  const std::atomic<bool>& Requested() const { return requested_; }

 private:
  void Watch();

  std::function<void()> on_first_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> requested_{false};
  std::thread thread_;
};

}  // namespace quorle::cli
