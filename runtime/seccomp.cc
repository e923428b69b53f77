#include "runtime/seccomp.h"

#include <errno.h>
#include <sched.h>
#include <seccomp.h>

#include <memory>

namespace quorle::runtime {
namespace {

struct FilterDeleter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};
using Filter = std::unique_ptr<void, FilterDeleter>;

std::vector<SyscallRule> MakeDriverRules() {
  std::vector<SyscallRule> rules;
  auto refuse = [&](std::initializer_list<const char*> names) {
    for (const char* name : names) rules.push_back({name, EPERM, 0});
  };
  // Namespaces: entering, leaving or making one.
  refuse({"unshare", "setns"});
  // clone's exit signal shares its low byte with CLONE_NEWTIME, which clone cannot ask for.
  for (uint64_t flag : {CLONE_NEWNS, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER, CLONE_NEWPID,
                        CLONE_NEWNET, CLONE_NEWCGROUP}) {
    rules.push_back({"clone", EPERM, flag});
  }
  rules.push_back({"clone3", ENOSYS, 0});
  // Mounts, old API and new.
  refuse({"mount", "umount2", "pivot_root", "move_mount", "open_tree", "fsopen", "fsconfig",
          "fsmount", "fspick", "mount_setattr", "quotactl", "quotactl_fd", "swapon", "swapoff"});
  // Other processes' memory and descriptors.
  refuse({"ptrace", "process_vm_readv", "process_vm_writev", "process_madvise", "pidfd_getfd",
          "kcmp"});
  // The kernel keyring.
  refuse({"add_key", "request_key", "keyctl"});
  // eBPF, performance counters, page-fault handling in user space, io_uring.
  refuse({"bpf", "perf_event_open", "userfaultfd", "io_uring_setup", "io_uring_enter",
          "io_uring_register"});
  // Modules, kernels, rebooting.
  refuse({"init_module", "finit_module", "delete_module", "create_module", "query_module",
          "get_kernel_syms", "kexec_load", "kexec_file_load", "reboot"});
  // The clock, accounting, the kernel log, the terminal, files by handle, file-system watches
  // of the whole system, hardware ports, NUMA placement and obsolete calls.
  refuse({"clock_settime",
          "clock_adjtime",
          "settimeofday",
          "acct",
          "syslog",
          "vhangup",
          "name_to_handle_at",
          "open_by_handle_at",
          "fanotify_init",
          "ioperm",
          "iopl",
          "mbind",
          "set_mempolicy",
          "get_mempolicy",
          "move_pages",
          "lookup_dcookie",
          "nfsservctl",
          "uselib",
          "ustat",
          "sysfs",
          "_sysctl"});
  return rules;
}

errors::Error SeccompError(int rc, const std::string& what) {
  return errors::Error::Errno(-rc, "seccomp: " + what);
}

}  // namespace

const std::vector<SyscallRule>& DriverSyscallRules() {
  static const std::vector<SyscallRule> rules = MakeDriverRules();
  return rules;
}

errors::Error LoadSyscallFilter(const std::vector<SyscallRule>& rules) {
  Filter ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return errors::Error::Plain("seccomp: cannot make a filter");
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM));
      rc < 0) {
    return SeccompError(rc, "refuse other architectures");
  }
  for (const SyscallRule& rule : rules) {
    int nr = seccomp_syscall_resolve_name(rule.name.c_str());
    if (nr == __NR_SCMP_ERROR) continue;
    const uint32_t action = SCMP_ACT_ERRNO(static_cast<uint16_t>(rule.errno_value));
    int rc = rule.arg0_mask == 0
                 ? seccomp_rule_add(ctx.get(), action, nr, 0)
                 : seccomp_rule_add(ctx.get(), action, nr, 1,
                                    SCMP_A0(SCMP_CMP_MASKED_EQ, rule.arg0_mask, rule.arg0_mask));
    if (rc < 0) return SeccompError(rc, "refuse " + rule.name);
  }
  if (int rc = seccomp_load(ctx.get()); rc < 0) return SeccompError(rc, "load the filter");
  return {};
}

}  // namespace quorle::runtime
