/*
 * Turns SIGINT and SIGTERM into reads on a descriptor, so the response runs as ordinary code on a
 * thread, free of the limits on signal handlers.
 */
#include "cli/quorle/interrupt.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quorle::cli {

Interrupt::Interrupt(std::function<void()> on_first) : on_first_(std::move(on_first)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ >= 0 && wake_fd_ >= 0) thread_ = std::thread([this] { Watch(); });
}

Interrupt::~Interrupt() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  // Closed only after the join, since Watch polls both descriptors until it returns.
  if (signal_fd_ >= 0) close(signal_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Interrupt::Watch() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the signal, so destruction wins when both are ready.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    if (read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    // exchange returns the old value: false at the first signal, true at the second.
    if (requested_.exchange(true)) {
      std::fputs("\nquorle: stopped\n", stderr);
      // _exit flushes no stdio buffers, so output still held there would be lost.
      std::fflush(stdout);
      _exit(130);
    }
    // A second signal is not read until this returns.
    if (on_first_) on_first_();
  }
}

}  // namespace quorle::cli
