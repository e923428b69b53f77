/*
 * Checks the driver configuration field by field, the init request's trip through JSON, what
 * ValidateConfig refuses, the system-call rules and the form of container IDs. The tests work on
 * plain values and start no container. Expected values are mostly written out as literals, so a
 * deliberate change to the factory or the rules has to be made here too. The tests share no state
 * and can run in any order.
 */
#include "runtime/container_config.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cerrno>
#include <map>
#include <set>

#include "runtime/container_state.h"
#include "runtime/seccomp.h"

namespace quorle::runtime {
namespace {

TEST(ContainerConfigTest, DriverContainerConfiguration) {
  Config c = ContainerConfigFactory("01abc");
  const NamespaceType order[] = {NamespaceType::NEWNS, NamespaceType::NEWUTS, NamespaceType::NEWIPC,
                                 NamespaceType::NEWPID, NamespaceType::NEWNET};
  // ASSERT rather than EXPECT: it leaves the test when the sizes differ, so the loop below can't
  // index past the end. The other size checks before indexing do the same.
  ASSERT_EQ(c.namespaces.size(), std::size(order));
  for (size_t i = 0; i < std::size(order); ++i) {
    EXPECT_EQ(c.namespaces[i].type, order[i]);
    EXPECT_EQ(c.namespaces[i].path, "");
  }
  EXPECT_EQ(c.hostname, "01abc");
  EXPECT_TRUE(c.readonly_rootfs);
  // The factory sets no explicit path, so this is parent and name joined.
  EXPECT_EQ(c.cgroups.RelativePath(), "system/quorle");
  EXPECT_EQ(c.cgroups.memory_limit, int64_t{2} << 30);
  EXPECT_EQ(c.cgroups.pids_limit, 256);
  // Only shows that the factory passes the rules on; what they contain is checked in SeccompTest.
  EXPECT_EQ(c.syscall_rules, DriverSyscallRules());

  // What each mount's flags and data do inside a container is checked by the container test
  // ("every mount with the options its flags give"); here, what is mounted where, in an order
  // that mounts /dev before what lies below it.
  struct WantMount {
    const char* source;
    const char* destination;
    const char* device;
  };
  const WantMount mounts[] = {
      {"proc", "/proc", "proc"},        {"tmpfs", "/dev", "tmpfs"},
      {"devpts", "/dev/pts", "devpts"}, {"mqueue", "/dev/mqueue", "mqueue"},
      {"sysfs", "/sys", "sysfs"},       {"/etc/localtime", "/etc/localtime", "bind"},
  };
  ASSERT_EQ(c.mounts.size(), std::size(mounts));
  // Compared by position, so moving /dev behind /dev/pts fails even though the same mounts are
  // there.
  for (size_t i = 0; i < std::size(mounts); ++i) {
    SCOPED_TRACE(mounts[i].destination);
    EXPECT_EQ(c.mounts[i].source, mounts[i].source);
    EXPECT_EQ(c.mounts[i].destination, mounts[i].destination);
    EXPECT_EQ(c.mounts[i].device, mounts[i].device);
  }

  struct WantDevice {
    const char* path;
    int64_t major, minor;
  };
  const WantDevice devices[] = {{"/dev/null", 1, 3}, {"/dev/zero", 1, 5},    {"/dev/full", 1, 7},
                                {"/dev/tty", 5, 0},  {"/dev/urandom", 1, 9}, {"/dev/random", 1, 8}};
  // The created nodes and the cgroup's allow-list are held against one table, so a device added to
  // only one of them fails.
  for (const auto* list : {&c.devices, &c.cgroups.allowed_devices}) {
    ASSERT_EQ(list->size(), std::size(devices));
    for (size_t i = 0; i < std::size(devices); ++i) {
      const Device& d = (*list)[i];
      EXPECT_EQ(d.path, devices[i].path);
      EXPECT_EQ(d.type, 'c');
      EXPECT_EQ(d.major, devices[i].major);
      EXPECT_EQ(d.minor, devices[i].minor);
      EXPECT_EQ(d.permissions, "rwm");
      EXPECT_EQ(d.file_mode, 0666u);
      EXPECT_EQ(d.uid, 0u);
      EXPECT_EQ(d.gid, 0u);
    }
  }
  EXPECT_EQ(c.masked_paths, (std::vector<std::string>{"/proc/kcore", "/sys/firmware"}));
  EXPECT_EQ(c.readonly_paths, (std::vector<std::string>{"/proc/sys", "/proc/sysrq-trigger",
                                                        "/proc/irq", "/proc/bus"}));
  ASSERT_EQ(c.rlimits.size(), 1u);
  EXPECT_EQ(c.rlimits[0].type, RLIMIT_NOFILE);
  // Soft equals hard, so the program starts at its ceiling and can't raise the limit without
  // privilege.
  EXPECT_EQ(c.rlimits[0].soft, 1025u);
  EXPECT_EQ(c.rlimits[0].hard, 1025u);

  // Each call gives a record of its own.
  Config other = ContainerConfigFactory("x");
  // If calls shared a record, the next one would show seven mounts instead of the factory's six.
  other.mounts.push_back({"/a", "/tmp/", "bind", MS_BIND, ""});
  EXPECT_EQ(ContainerConfigFactory("x").mounts.size(), 6u);
}

// Goes through text with dump and parse, as the request would on its way to another process,
// rather than handing over the JSON value in memory.
TEST(ContainerConfigTest, InitRequestRoundTrip) {
  InitRequest req;
  req.config = ContainerConfigFactory("id1");
  req.config.rootfs = "/var/lib/quorled/images/x/abc";
  req.config.mounts.push_back({"/var/lib/quorled/tmp/id1", "/tmp/", "bind", MS_BIND | MS_REC, ""});
  req.args = {"/opt/driver/bin/driver", "--network", "unix"};
  // PATH appears twice on purpose: the environment is a list whose order and duplicates must
  // survive, which a JSON object keyed by name would lose.
  req.env = {"PATH=/usr/bin", "A=1", "PATH=/bin"};
  req.user = "1000:1000";
  req.additional_groups = {"5"};
  req.cwd = "/opt";
  req.no_new_privileges = true;
  // Hard and soft differ, so a decoder that exchanged them would be caught.
  req.rlimits = {{RLIMIT_NOFILE, 10, 5}};
  auto back = DecodeInitRequest(nlohmann::json::parse(EncodeInitRequest(req).dump()));
  ASSERT_TRUE(back) << back.error().Text();
  // Comparing the two encodings covers the fields the encoder writes, but can't reveal one it
  // leaves out. The checks below look at some decoded fields directly.
  EXPECT_EQ(EncodeInitRequest(*back), EncodeInitRequest(req));
  EXPECT_EQ(back->env, req.env);
  EXPECT_EQ(back->config.mounts.back().flags, MS_BIND | MS_REC);
  // Entry 3 is /dev/tty, the only device in the list whose major number is not 1, so a value taken
  // from a neighbour or from the minor number shows.
  EXPECT_EQ(back->config.devices[3].major, 5);
  EXPECT_EQ(back->config.syscall_rules, req.config.syscall_rules);

  // The empty "config" has no "namespaces", so the first lookup in it throws. Only the start of
  // the message is compared, because the rest is the JSON library's wording.
  auto bad = DecodeInitRequest(nlohmann::json::parse(R"({"config": {}})"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("bad init request: ")) << bad.error().Text();
}

// Every case changes one thing in a fresh valid configuration and compares the whole message.
TEST(ContainerConfigTest, ValidateRefusesWhatIsNotImplemented) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty: valid
  };
  // The first case changes nothing and must pass, which shows that the errors of the others come
  // from their own change. Two cases rely on the factory's order: namespaces[1] is the UTS
  // namespace, and the first one, erased below, is the mount namespace.
  const std::vector<Case> cases = {
      {"driver configuration", [](Config&) {}, ""},
      {"joining a namespace", [](Config& c) { c.namespaces[1].path = "/proc/1/ns/uts"; },
       "namespace path is not supported: /proc/1/ns/uts"},
      {"user namespace",
       [](Config& c) {
         // The path is empty because a path would be refused first and hide the refusal of the
         // type.
         c.namespaces.push_back({NamespaceType::NEWUSER, ""});
       },
       "namespace is not supported: NEWUSER"},
      {"no mount namespace", [](Config& c) { c.namespaces.erase(c.namespaces.begin()); },
       "a container without is not supported: NEWNS"},
      {"relative root", [](Config& c) { c.rootfs = "images/x"; },
       "root file system path is not supported: images/x"},
      {"relative mount destination",
       [](Config& c) {
         c.mounts.push_back({"/a", "tmp", "bind", MS_BIND, ""});
       },
       "mount destination is not supported: tmp"},
      {"device type", [](Config& c) { c.devices[0].type = 'p'; },
       "device type is not supported: /dev/null"},
      {"negative memory limit", [](Config& c) { c.cgroups.memory_limit = -1; },
       "memory limit is not supported: -1"},
      {"negative pids limit", [](Config& c) { c.cgroups.pids_limit = -2; },
       "pids limit is not supported: -2"},
  };
  for (const auto& tc : cases) {
    Config c = ContainerConfigFactory("id");
    // The factory leaves the root empty, which would fail every case, including the valid one. The
    // path need not exist, as only its form is checked.
    c.rootfs = "/root";
    tc.change(c);
    auto err = ValidateConfig(c);
    EXPECT_EQ(err ? err.Text() : "", tc.want) << tc.name;
  }
}

// The system-call refusals a driver container gets: the calls of a container engine's default
// profile, each with the answer the driver sees.
TEST(SeccompTest, DriverRulesRefuseWhatContainerEnginesRefuse) {
  // Lists, not single rules, because clone has one rule per namespace flag.
  std::map<std::string, std::vector<SyscallRule>> by_name;
  for (const auto& rule : DriverSyscallRules()) by_name[rule.name].push_back(rule);
  for (const char* name :
       {"unshare", "setns", "mount", "umount2", "pivot_root", "ptrace", "keyctl", "add_key", "bpf",
        "perf_event_open", "init_module", "finit_module", "delete_module", "kexec_load",
        "kexec_file_load", "open_by_handle_at", "io_uring_setup", "userfaultfd", "reboot"}) {
    SCOPED_TRACE(name);
    // Looking up a missing name inserts an empty list, so an absent rule fails here with size 0
    // before [0] is read.
    ASSERT_EQ(by_name[name].size(), 1u);
    EXPECT_EQ(by_name[name][0].errno_value, EPERM);
    EXPECT_EQ(by_name[name][0].arg0_mask, 0u);
  }
  // clone only with a namespace flag, each on its own; clone3 is sent back to clone.
  std::set<uint64_t> flags;
  // A mask of two flags would match only calls that set both, letting either through alone. That
  // is why the set below must hold seven single flags.
  for (const auto& rule : by_name["clone"]) {
    EXPECT_EQ(rule.errno_value, EPERM);
    flags.insert(rule.arg0_mask);
  }
  EXPECT_EQ(flags, (std::set<uint64_t>{CLONE_NEWNS, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER,
                                       CLONE_NEWPID, CLONE_NEWNET, CLONE_NEWCGROUP}));
  ASSERT_EQ(by_name["clone3"].size(), 1u);
  // A filter sees only the register arguments, and clone3 keeps its flags in a structure in
  // memory, so they can't be tested. ENOSYS makes the C library fall back to clone, whose flags
  // can.
  EXPECT_EQ(by_name["clone3"][0].errno_value, ENOSYS);
  // What every program needs stays allowed.
  for (const char* name : {"read", "write", "mmap", "openat", "execve", "socket", "connect",
                           "futex", "exit_group", "fork", "chmod"}) {
    // contains() rather than [], which would add the name it looks for.
    EXPECT_FALSE(by_name.contains(name)) << name;
  }
}

TEST(ContainerStateTest, IDsThatNameADirectoryAndAHost) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The lengths 64 and 65 sit on both sides of the limit, which is also the longest host name
  // Linux takes. As a directory name, "." or ".." would mean the parent's own entries and "a/b"
  // would reach one level deeper.
  const std::vector<Case> cases = {
      {"01h2xcejqtf2nbrexx3vqjhp41", true},
      {"a.b_c-D", true},
      {std::string(64, 'a'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a b", false},
      {std::string(65, 'a'), false},
  };
  for (const auto& c : cases) {
    // The validator returns an error that tests true when set, so its negation means the ID was
    // accepted.
    EXPECT_EQ(!ValidateContainerID(c.id), c.ok) << c.id;
  }
}

}  // namespace
}  // namespace quorle::runtime
