// The system-call filter of a driver container.
//
// A driver parses code from anywhere, so a parser bug may hand control of the driver to its input.
// Besides dropping every capability, the container's init loads a seccomp filter right before it
// executes the driver: every system call is allowed except those a mainstream container engine's
// default profile refuses to an unprivileged container — making namespaces, mounting, tracing
// other processes, the kernel keyring, eBPF, performance events, loading modules or kernels,
// io_uring, and the like. A refused call fails with EPERM; the driver is not killed, so a program
// that probes for a feature goes on without it.
//
// The filter is a list of refusals over an allowing default rather than an allow-list: a driver
// may be any program in any language runtime, and a call missing from an allow-list would break
// it in ways only its own inputs reveal. Two calls get special answers:
//   - clone is refused only when its flags ask for a new namespace; plain forks and threads pass;
//   - clone3 passes its flags in memory, where a filter cannot read them, so it fails with ENOSYS:
//     the C library then falls back to clone, whose flags the filter does read.
// System calls of another architecture (32-bit int 0x80, x32) fail with EPERM as a whole, so
// they cannot reach what the x86-64 rules refuse.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/error.h"

namespace quorle::runtime {

// One refusal: the system call `name` fails with `errno_value`. With `arg0_mask` set, only calls
// whose first argument holds every bit of the mask are refused.
struct SyscallRule {
  std::string name;
  int errno_value = 0;
  uint64_t arg0_mask = 0;

  bool operator==(const SyscallRule&) const = default;
};

// The refusals of a driver container, in a fixed order.
const std::vector<SyscallRule>& DriverSyscallRules();

// Loads a filter that allows every system call but those `rules` refuse, into the calling
// thread (and, through exec, the program it becomes). The kernel takes a filter from a process
// without CAP_SYS_ADMIN only under no_new_privs, which the caller sets first. A rule naming a
// call this kernel's architecture does not have is skipped.
errors::Error LoadSyscallFilter(const std::vector<SyscallRule>& rules);

}  // namespace quorle::runtime
