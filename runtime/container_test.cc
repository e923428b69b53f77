// Containers started for real: as root, from a root file system holding a small static probe
// program that reports what it sees from inside.
#include "runtime/container.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/build_paths.h"
#include "base/unique_fd.h"
#include "runtime/bootstrap.h"
#include "runtime/cgroup.h"
#include "runtime/driver_image.h"
#include "runtime/runtime.h"
#include "runtime/storage.h"
#include "runtime/testing/fixtures.h"
#include "runtime/ulid.h"
#include "utils/image_config.h"

namespace quorle::runtime {
namespace {

namespace fs = std::filesystem;

// ULID text is upper case, so it is lowered before use. The tests compare this ID with the
// container's host name and with the names of its state directory and cgroup. The lambda takes
// unsigned char because tolower is undefined for a negative char.
std::string NewID() {
  std::string id = NewULID().String();
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
  return id;
}

// A file that cannot be opened gives an empty string, not an error. Children() relies on this when
// a process ends between the listing of /proc and the read. Streaming to the end also suits /proc
// files, whose reported size is zero.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A final newline adds no empty element: "a\nb\n" gives {"a", "b"}, and empty text gives an empty
// vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// The pipe keeps ownership of both ends. Tests hand the raw numbers to a Process, so the Pipe has
// to live until Start() or Run() has used them.
struct Pipe {
  base::UniqueFd r, w;
  Pipe() {
    int p[2];
    // Close-on-exec keeps these ends out of programs started by other threads, where a stray write
    // end would hold back end of file. EXPECT is used since ASSERT returns from the function,
    // which a constructor does not allow.
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    r.Reset(p[0]);
    w.Reset(p[1]);
  }
};

// Ends at end of file, which comes when the last copy of the write end is closed. The caller must
// therefore Reset() its own write end first, or this blocks for good. A read error ends the loop
// too, with whatever had arrived.
std::string ReadAllFrom(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Reads one byte at a time so that nothing after the newline is consumed; a later ReadAllFrom() on
// the same pipe gets the rest. At end of file it returns what it has, so a program that died early
// shows up as a wrong or empty line.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The PIDs of this process's children, zombies included.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // /proc also has entries that are not processes, such as "self" and "meminfo"; those of
    // processes start with a digit.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = ReadFile("/proc/" + name + "/stat");
    // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
    // counted from the last ')'. For "42 (a) b) S 7 ..." the rest is "S 7 ...", which gives state
    // S and parent 7.
    auto close = stat.rfind(')');
    // Taken when the process vanished before its stat file was read and the text is empty.
    if (close == std::string::npos) continue;
    std::stringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

// Asks for the type of the mounted file system, as a plain directory at the same path proves
// nothing. A missing path makes statfs fail and gives false.
bool IsCgroup2(const std::string& path) {
  struct statfs st {};
  return statfs(path.c_str(), &st) == 0 && st.f_type == CGROUP2_SUPER_MAGIC;
}

// The root file system is built once for the suite and shared, while each test gets a Runtime of
// its own from SetUp(). These runtimes use the same storage directory, so tests that count its
// entries compare with a count taken beforehand. In the checks an errors::Error is true on
// failure, whereas a Result is true on success: ASSERT_FALSE(x->Start()) and ASSERT_TRUE(c) both
// ask for success.
class ContainerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/quorle-container-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, which is why tmpl is a writable array
    // and is read afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The last component has 64 characters, the length of a 32-byte digest in hex. The image's
    // configuration is written beside this directory under the same name plus ".json", where
    // ContainerFromRoot looks for it.
    rootfs_ = dir_ + "/images/probe/" + std::string(64, 'a');
    fs::create_directories(rootfs_ + "/opt/driver/bin");
    fs::copy_file(build::kContainerProbe, rootfs_ + "/opt/driver/bin/driver");
    // The program must be executable for others too, as ProcessSettings runs it as user 1000.
    fs::permissions(rootfs_ + "/opt/driver/bin/driver", fs::perms(0755));
    std::ofstream(rootfs_ + "/opt/driver/data") << "data";
    // Device nodes the probe tries to open: one on the allow-list, one off it.
    ASSERT_EQ(mknod((rootfs_ + "/allowed").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    // Both nodes have mode 0666 and lie in the same directory, so file permissions do not explain
    // why one opens and the other is refused.
    ASSERT_EQ(mknod((rootfs_ + "/denied").c_str(), S_IFCHR | 0666, makedev(1, 2)), 0);
    utils::ImageConfig image;
    image.architecture = "amd64";
    image.os = "linux";
    // This entry is expected at the head of the program's environment, before the variables of the
    // Process, even when those set PATH again.
    image.config.env = {"PATH=/usr/bin"};
    ASSERT_FALSE(utils::WriteImageConfig(image, rootfs_ + ".json"));
  }
  // The error_code overload reports a failure through ec instead of throwing, so a problem in the
  // cleanup does not fail the suite.
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Init() has to come before ContainerFromRoot(), which fails on a runtime that was not
  // initialised; see ContainerFromRootRefusesBadInput.
  void SetUp() override {
    rt_ = NewRuntime(dir_ + "/storage");
    ASSERT_FALSE(rt_.Init());
  }

  // The directory exists from the creation of a container until its cleanup, so tests use its
  // presence to tell whether anything was left behind.
  std::string StateDir(const std::string& id) { return dir_ + "/storage/containers/" + id; }

  // err comes from the creation or from Run(). If creation failed, out is empty and exit stays
  // zeroed.
  struct Outcome {
    std::string id;
    std::string out;
    errors::Error err;
    siginfo_t exit{};
  };

  // Runs the probe to its end with `args` and `env`, collecting its standard output.
  Outcome RunProbe(std::vector<std::string> args, std::vector<std::string> env = {},
                   ConfigFactory factory = nullptr) {
    Outcome o;
    o.id = NewID();
    Pipe out;
    Process p;
    p.args = {"/opt/driver/bin/driver"};
    p.args.insert(p.args.end(), args.begin(), args.end());
    p.env = std::move(env);
    // Only the number is stored here; the Pipe above still owns the descriptor and stays in scope
    // until the run is over.
    p.stdout_fd = out.w.get();
    auto c = rt_.ContainerFromRoot(o.id, rootfs_, p, factory);
    if (!c) {
      o.err = c.error();
      return o;
    }
    // Run() returns once the program has ended, and the output is read after that. The probe's
    // answer thus has to fit in the pipe's buffer, or the probe would block in write and Run()
    // would wait for it.
    o.err = (*c)->Run();
    // Our copy of the write end goes first; with it open, ReadAllFrom() would not see end of file.
    out.w.Reset();
    o.out = ReadAllFrom(out.r.get());
    o.exit = (*c)->linux_container().ExitInfo();
    (*c)->Destroy();
    return o;
  }

  static inline std::string dir_;
  static inline std::string rootfs_;
  Runtime rt_;
};

// Each case starts a fresh container, gives the probe one question as its arguments and checks the
// printed answer. The factory of a case changes the default configuration; cases that leave it out
// get nullptr.
TEST_F(ContainerTest, ProgramSeesItsContainer) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::function<void(const Outcome&)> check;
    ConfigFactory factory = nullptr;
  };
  // /proc/kcore is not in every kernel; a file that always is shows the masking of files.
  ConfigFactory mask_version = [](const std::string& id) {
    // Starts from the default configuration and adds to it, so the masking is tried with the other
    // settings in place.
    Config c = ContainerConfigFactory(id);
    c.masked_paths.push_back("/proc/version");
    return c;
  };
  ConfigFactory host_network = [](const std::string& id) {
    Config c = ContainerConfigFactory(id);
    // With no NEWNET entry the program gets no new network namespace and stays in that of the
    // process that started it.
    std::erase_if(c.namespaces,
                  [](const Namespace& ns) { return ns.type == NamespaceType::NEWNET; });
    return c;
  };
  // The link's text has the form "net:[number]" and names the namespace, so equal texts mean the
  // same namespace.
  const std::string host_net = fs::read_symlink("/proc/self/ns/net");
  std::vector<std::string> host_ifs;
  // The two heading lines of /proc/net/dev have no colon and are skipped. A line such as "    lo:
  // 0 0 ..." becomes "if lo", the form in which the probe prints an interface.
  for (const auto& line : Lines(ReadFile("/proc/net/dev"))) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    host_ifs.push_back("if " + name);
  }
  // The probe's "netns" answer: whether its namespace is the host's, and its interfaces.
  auto network = [&](const Outcome& o, bool host, const std::vector<std::string>& want) {
    auto lines = Lines(o.out);
    // Guards lines[0] and begin() + 1 below. An ASSERT in a lambda returns from the lambda alone;
    // the case loop goes on.
    ASSERT_FALSE(lines.empty());
    // The comparison with the host's namespace must come out equal to `host`, so one line serves
    // both the shared and the separate case.
    EXPECT_EQ(lines[0] == "netns " + host_net, host) << lines[0];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), want);
  };
  const std::vector<Case> cases = {
      {"host name is the ID",
       {"hostname"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.out, o.id + "\n"); }},
      {"dev holds exactly the six nodes and the mounts",
       {"devs"},
       {},
       [](const Outcome& o) {
         // A set, because the order in which a directory is listed does not matter.
         std::set<std::string> got;
         for (const auto& l : Lines(o.out)) {
           // Directories are compared by name and type only.
           got.insert(l.find(" d ") != std::string::npos ? l.substr(0, l.find(" d ") + 2) : l);
         }
         // A device reads as name, type, major:minor and mode. Directory lines were cut two
         // characters past the start of " d ", so a line beginning "pts d " is compared as "pts
         // d". Comparing whole sets catches an extra node as well as a missing one.
         std::set<std::string> want = {"null c 1:3 666", "zero c 1:5 666",    "full c 1:7 666",
                                       "tty c 5:0 666",  "urandom c 1:9 666", "random c 1:8 666",
                                       "pts d",          "mqueue d"};
         EXPECT_EQ(got, want);
       }},
      {"no capabilities at all",
       {"caps"},
       {},
       [](const Outcome& o) {
         std::map<std::string, std::string> caps;
         for (const auto& l : Lines(o.out)) {
           // Splits a line like "CapEff:\t0000000000000000" into the name before the colon and the
           // digits after the tab.
           caps[l.substr(0, l.find(':'))] = l.substr(l.find('\t') + 1);
         }
         for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
           // If the probe did not print one of the sets, caps[set] is an empty string, which fails
           // the comparison too.
           EXPECT_EQ(caps[set], "0000000000000000") << set;
         }
       }},
      {"at most 1025 open files",
       {"nofile"},
       {},
       [](const Outcome& o) {
         // Soft and hard limit are both 1025, and the open that goes past them fails with errno
         // 24, EMFILE.
         EXPECT_EQ(Lines(o.out),
                   (std::vector<std::string>{"limit 1025 1025", "open 1025", "errno 24"}));
       }},
      {"a network of its own with only loopback",
       {"netns"},
       {},
       [&](const Outcome& o) { network(o, false, {"if lo"}); }},
      {"the host's network when its namespace is left out",
       {"netns"},
       {},
       [&](const Outcome& o) { network(o, true, host_ifs); },
       host_network},
      {"root read-only",
       {"write", "/opt/driver/data"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.out, "Read-only file system\n"); }},
      {"kcore masked when the kernel has one",
       {"stat", "/proc/kcore"},
       {},
       [&](const Outcome& o) {
         // 1:3 is the device number of /dev/null, which covers a masked file. Without kcore on the
         // host there is nothing to cover, and stat reports errno 2, ENOENT.
         EXPECT_EQ(o.out, fs::exists("/proc/kcore") ? "c 1:3\n" : "errno 2\n");
       }},
      {"masked file reads as /dev/null",
       {"stat", "/proc/version"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.out, "c 1:3\n"); },
       mask_version},
      {"masked directory is an empty tmpfs",
       {"fstype", "/sys/firmware"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.out, "1021994\n"); }},
      {"proc/sys read-only",
       {"write", "/proc/sys/kernel/hostname"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.out, "Read-only file system\n"); }},
      {"sysfs read-only",
       {"write", "/sys/class/net/lo/mtu"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.out, "Read-only file system\n"); }},
      {"image environment first, then the process's",
       {"env"},
       {"A=1", "PATH=/bin"},
       [](const Outcome& o) { EXPECT_EQ(o.out, "PATH=/usr/bin\nA=1\nPATH=/bin\n"); }},
      {"every mount with the options its flags give",
       {"mounts"},
       {},
       [](const Outcome& o) {
         // Options of the mount on top at each point: a later line is mounted over an earlier.
         auto split = [](const std::string& text, char sep) {
           // As sets, options can be looked up whatever their order, and "nodev" is matched as a
           // whole word, not as part of a longer option.
           std::set<std::string> out;
           std::stringstream ss(text);
           for (std::string item; std::getline(ss, item, sep);) out.insert(item);
           return out;
         };
         // Maps a mount point to two sets: the options of the mount itself and those of its file
         // system. "ro" may stand in one and not in the other.
         std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> top;
         for (const auto& line : Lines(o.out)) {
           std::stringstream ss(line);
           std::string point, mount, super;
           ss >> point >> mount >> super;
           // Assignment replaces an earlier entry for the same point, so the last line printed
           // wins.
           top[point] = {split(mount, ','), split(super, ',')};
         }
         // `mount` and `super` list options that must be there, `absent` lists mount options that
         // must not. Options in none of them are not checked, which leaves room for those a kernel
         // adds by itself.
         struct Want {
           std::string point;
           std::set<std::string> mount, absent, super;
         };
         const Want wants[] = {
             {"/proc", {"rw", "nosuid", "nodev", "noexec"}, {}, {}},
             // Device nodes work in /dev and /dev/pts; /dev keeps every access time.
             {"/dev", {"rw", "nosuid"}, {"nodev", "noexec", "relatime", "noatime"}, {"mode=755"}},
             {"/dev/pts",
              {"rw", "nosuid", "noexec"},
              {"nodev"},
              {"gid=5", "mode=620", "ptmxmode=666"}},
             {"/dev/mqueue", {"rw", "nosuid", "nodev", "noexec"}, {}, {}},
             {"/sys", {"ro", "nosuid", "nodev", "noexec"}, {}, {}},
             {"/etc/localtime", {"ro"}, {}, {}},
         };
         for (const auto& want : wants) {
           SCOPED_TRACE(want.point);
           // Checked before top[want.point], since operator[] would insert an empty entry for a
           // missing point and hide the real reason.
           ASSERT_TRUE(top.contains(want.point)) << o.out;
           const auto& [mount, super] = top[want.point];
           for (const auto& opt : want.mount) EXPECT_TRUE(mount.contains(opt)) << opt;
           for (const auto& opt : want.absent) EXPECT_FALSE(mount.contains(opt)) << opt;
           for (const auto& opt : want.super) EXPECT_TRUE(super.contains(opt)) << opt;
         }
       }},
      {"device on the allow-list",
       {"open", "/allowed"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.out, "ok\n"); }},
      {"device off the allow-list",
       {"open", "/denied"},
       {},
       [](const Outcome& o) {
         EXPECT_EQ(o.out, "errno 1\n");  // EPERM from the cgroup, not the driver's ENXIO
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunProbe(c.args, c.env, c.factory);
    // Stops the whole test: without a run there is no output for the check.
    ASSERT_FALSE(o.err) << o.err.Text();
    // The probe exits with 0 even when the operation it tried was refused. The refusal is in its
    // output, so a nonzero status here means that the probe itself went wrong.
    EXPECT_EQ(o.exit.si_code, CLD_EXITED);
    EXPECT_EQ(o.exit.si_status, 0);
    c.check(o);
  }
}

// The device list is enforced by whichever layout the runtime uses; on a hybrid machine the
// unified hierarchy is tried too, where only the eBPF filter can deny.
TEST_F(ContainerTest, DeviceFilterInUnifiedHierarchy) {
  // Where a hybrid machine mounts its cgroup2 hierarchy, next to the v1 ones.
  const std::string unified = "/sys/fs/cgroup/unified";
  if (!IsCgroup2(unified)) GTEST_SKIP() << unified << " is not a cgroup2 mount";
  // Replaces the runtime that SetUp() initialised, because cgroup_root and the factory are set
  // here before Init() looks at them.
  rt_ = NewRuntime(dir_ + "/storage");
  rt_.cgroup_root = unified;
  // Limits need controllers a hybrid machine may keep in its v1 hierarchies; the limits are
  // tried by the security tests.
  rt_.container_config_factory = [](const std::string& id) {
    Config c = ContainerConfigFactory(id);
    c.cgroups.memory_limit = 0;
    c.cgroups.pids_limit = 0;
    return c;
  };
  ASSERT_FALSE(rt_.Init());
  // Without this the denial below could come from a v1 devices controller, and the eBPF filter
  // would go untested.
  ASSERT_EQ(rt_.factory()->cgroups().layout(), CgroupLayout::V2);
  // errno 1 is EPERM. The two successes that follow show that the filter lets listed devices
  // through and does not simply refuse everything.
  EXPECT_EQ(RunProbe({"open", "/denied"}).out, "errno 1\n");
  EXPECT_EQ(RunProbe({"open", "/allowed"}).out, "ok\n");
  EXPECT_EQ(RunProbe({"open", "/dev/null"}).out, "ok\n");
}

// The driver instance's private directory, appended as one more bind mount, is shared with the
// host: what the host writes there the program sees.
TEST_F(ContainerTest, PrivateDirectoryIsBoundIn) {
  const std::string priv = dir_ + "/storage/tmp/private";
  fs::create_directories(priv);
  // The temporary stream is closed at the end of the statement, so the marker is in the file
  // system before the container starts.
  std::ofstream(priv + "/marker") << "x";
  ConfigFactory with_private = [&](const std::string& id) {
    Config c = ContainerConfigFactory(id);
    // Appended last, so it is mounted after the default mounts and is not covered by one of them.
    // MS_REC takes along whatever is mounted below the source.
    c.mounts.push_back({priv, "/tmp/", "bind", MS_BIND | MS_REC, ""});
    return c;
  };
  Outcome o = RunProbe({"stat", "/tmp/marker"}, {}, with_private);
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.out, "f\n");
}

// The root comes from a downloaded image: a symbolic link in it never leads a mount out of it.
TEST_F(ContainerTest, LinksInTheImageCannotRedirectMounts) {
  // The directory really exists, so a mount that followed the link would find its target and
  // succeed. That makes the failure below meaningful.
  const std::string outside = dir_ + "/outside";
  fs::create_directories(outside);
  const std::string evil = dir_ + "/images/evil/" + std::string(64, 'e');
  fs::create_directories(evil + "/opt/driver/bin");
  fs::copy_file(build::kContainerProbe, evil + "/opt/driver/bin/driver");
  fs::copy_file(rootfs_ + ".json", evil + ".json");
  // Climbs far enough to reach the host's root from the image's directory.
  fs::create_symlink("../../../../../../../../../../.." + outside, evil + "/sys");
  Process p;
  p.args = {"/opt/driver/bin/driver", "exit", "0"};
  auto c = rt_.ContainerFromRoot(NewID(), evil, p);
  // Creating the container succeeds in spite of the link; the mounts are made, and the error
  // comes, in Start().
  ASSERT_TRUE(c) << c.error().Text();
  auto err = (*c)->Start();
  ASSERT_TRUE(err) << "the link was followed out of the root";
  // Resolved inside the image's root, the surplus \"..\" steps stop at that root and the remaining
  // path names nothing there, hence the missing file.
  EXPECT_EQ(err.Text(), "mount /sys: no such file or directory");
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(ContainerTest, InitFailsWithoutUsableCgroupHierarchy) {
  // A second runtime, so that the one from SetUp() keeps its working hierarchy.
  Runtime rt = NewRuntime(dir_ + "/storage");
  rt.cgroup_root = dir_;  // a plain directory
  auto err = rt.Init();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("no usable cgroup hierarchy at " + dir_)) << err.Text();
}

// Each container joins a cgroup of its own, with the driver's limits, which goes with the
// container; one an earlier daemon on the same storage left behind goes with RemoveLeftovers.
TEST_F(ContainerTest, EachContainerHasACgroupOfItsOwn) {
  Cgroups& cgroups = rt_.factory()->cgroups();
  if (!cgroups.Has("memory") || !cgroups.Has("pids")) {
    GTEST_SKIP() << "no memory or pids controller at " << rt_.cgroup_root;
  }
  const bool v2 = cgroups.layout() == CgroupLayout::V2;
  // In v1 each controller has its own tree: <root>/memory/system/quorle/<id>. In v2 there is one
  // tree, the controller is ignored and the path is <root>/system/quorle/<id>.
  auto own = [&](const char* controller, const std::string& id) {
    return rt_.cgroup_root + (v2 ? "" : std::string("/") + controller) + "/system/quorle/" + id;
  };
  Pipe in, out;
  Process p;
  // Given "spawn", the probe starts a child, prints "spawned" and stays until its standard input
  // ends. The test thus decides through in.w how long the container runs.
  p.args = {"/opt/driver/bin/driver", "spawn"};
  p.stdin_fd = in.r.get();
  p.stdout_fd = out.w.get();
  const std::string id = NewID();
  auto c = rt_.ContainerFromRoot(id, rootfs_, p);
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_FALSE((*c)->Start());
  // The program has its own copies by now. Closing ours lets ReadLine() return at end of file if
  // the probe dies, instead of waiting forever.
  in.r.Reset();
  out.w.Reset();
  // Once this line has arrived the child exists, so the count of two processes below does not
  // depend on timing.
  ASSERT_EQ(ReadLine(out.r.get()), "spawned");
  auto state = (*c)->State();
  ASSERT_TRUE(state);
  const std::string membership =
      ReadFile("/proc/" + std::to_string(state->init_process_pid) + "/cgroup");
  // The newline in the search makes the ID the last part of the path: the process is in the
  // container's cgroup itself and not in one below it.
  EXPECT_NE(membership.find("/system/quorle/" + id + "\n"), std::string::npos) << membership;
  // The two layouts name the limit's file differently. The kernel keeps the limit in whole pages,
  // so the default reads back unchanged only as a multiple of the page size.
  EXPECT_EQ(ReadFile(own("memory", id) + (v2 ? "/memory.max" : "/memory.limit_in_bytes")),
            std::to_string(DefaultDriverMemory) + "\n");
  EXPECT_EQ(ReadFile(own("pids", id) + "/pids.max"), std::to_string(DefaultDriverPids) + "\n");
  // Both processes of the container are counted.
  EXPECT_EQ(ReadFile(own("pids", id) + "/pids.current"), "2\n");
  // Ends the probe's input, and with it the program.
  in.w.Reset();
  ASSERT_FALSE((*c)->Wait());
  EXPECT_TRUE(fs::exists(own("memory", id))) << "it goes with the container, not before";
  ASSERT_FALSE((*c)->Destroy());
  EXPECT_FALSE(fs::exists(own("memory", id)));
  EXPECT_FALSE(fs::exists(own("pids", id)));

  // A container of a killed daemon on this storage: its state and cgroup are left. A cgroup of
  // another daemon's container (on another storage) is not this daemon's to remove.
  const std::string left = NewID(), other = NewID();
  // Only `left` gets a state directory in this storage. Both IDs get cgroups, so the state
  // directory is what tells this daemon's leftovers from another's.
  fs::create_directories(dir_ + "/storage/containers/" + left);
  for (const char* controller : {"memory", "pids"}) {
    fs::create_directories(own(controller, left));
    fs::create_directories(own(controller, other));
  }
  auto removed = rt_.RemoveLeftovers();
  ASSERT_TRUE(removed) << removed.error().Text();
  // A lower bound, because the number of cgroup directories made above depends on the layout: two
  // in v1, one shared in v2.
  EXPECT_GE(*removed, 2);
  for (const char* controller : {"memory", "pids"}) {
    EXPECT_FALSE(fs::exists(own(controller, left))) << controller;
    EXPECT_TRUE(fs::exists(own(controller, other))) << controller;
  }
  // In v2 both controllers share the one directory.
  for (const char* controller : {"memory", "pids"}) fs::remove(own(controller, other));
  EXPECT_FALSE(fs::exists(dir_ + "/storage/containers/" + left));
}

// The container's own mounts (its root, proc, dev, ...) exist only in its mount namespace.
TEST_F(ContainerTest, MountsInsideStayInside) {
  Pipe in, out;
  Process p;
  p.args = {"/opt/driver/bin/driver", "spawn"};
  p.stdin_fd = in.r.get();
  p.stdout_fd = out.w.get();
  auto c = rt_.ContainerFromRoot(NewID(), rootfs_, p);
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_FALSE((*c)->Start());
  in.r.Reset();
  out.w.Reset();
  ASSERT_EQ(ReadLine(out.r.get()), "spawned");
  auto state = (*c)->State();
  ASSERT_TRUE(state);
  // Read through the host's /proc, mountinfo shows the mounts of that process's namespace, with
  // mount points as seen from its root.
  std::string inside = ReadFile("/proc/" + std::to_string(state->init_process_pid) + "/mountinfo");
  // The spaces make each target match a whole field; otherwise "/dev" would be found in
  // "/dev/pts".
  for (const char* target :
       {" / ", " /proc ", " /dev ", " /dev/pts ", " /dev/mqueue ", " /sys ", " /etc/localtime "}) {
    EXPECT_NE(inside.find(target), std::string::npos) << target << " in\n" << inside;
  }
  // Had the mounts spread back to the host, they would be listed here with paths below rootfs_.
  EXPECT_EQ(ReadFile("/proc/self/mountinfo").find(rootfs_), std::string::npos);
  in.w.Reset();
  EXPECT_FALSE((*c)->Wait());
  EXPECT_FALSE((*c)->Destroy());
}

TEST_F(ContainerTest, StopAsksWithSigtermAndDoesNotWait) {
  Pipe in, out;
  Process p;
  // Given "term", the probe handles SIGTERM, prints "ready" when it can take the signal and goes
  // on until its input ends.
  p.args = {"/opt/driver/bin/driver", "term"};
  p.stdin_fd = in.r.get();
  p.stdout_fd = out.w.get();
  auto c = rt_.ContainerFromRoot(NewID(), rootfs_, p);
  ASSERT_TRUE(c) << c.error().Text();
  // Both calls must return an error before Start(), as there is no process yet to receive a
  // signal.
  EXPECT_TRUE((*c)->Stop()) << "stopping a container that never started";
  EXPECT_TRUE((*c)->Signal(SIGTERM));
  ASSERT_FALSE((*c)->Start());
  in.r.Reset();
  out.w.Reset();
  // Without waiting for "ready" the signal could come before the handler is set, and the kernel
  // drops such a signal for the init of a PID namespace.
  ASSERT_EQ(ReadLine(out.r.get()), "ready");
  ASSERT_FALSE((*c)->Stop());
  // The probe has its SIGTERM and now waits for the end of its input: Stop did not wait.
  EXPECT_EQ((*c)->Status(), Status::Running);
  in.w.Reset();
  ASSERT_FALSE((*c)->Wait());
  // Shows that the signal did arrive, and that the program ended through the end of its input.
  EXPECT_EQ(ReadAllFrom(out.r.get()), "term\n");
  EXPECT_EQ((*c)->Status(), Status::Stopped);
  auto err = (*c)->Stop();
  ASSERT_TRUE(err);
  // Once the program has ended, Stop() reports that there is no such process, and the status stays
  // Stopped.
  EXPECT_EQ(err.Code(), ESRCH);
  EXPECT_FALSE((*c)->Destroy());
}

TEST_F(ContainerTest, FailedStartNamesTheStepAndLeavesNothing) {
  // Builds a factory that adds one mount to the default configuration. The mount is captured by
  // copy, since the parameter is gone by the time the factory is called.
  auto with_mount = [](Mount m) {
    return [m](const std::string& id) {
      Config c = ContainerConfigFactory(id);
      c.mounts.push_back(m);
      return c;
    };
  };
  // `want` is the full error text, which starts with the step that failed and what it worked on,
  // such as "mount /bad" or "exec missing".
  struct Case {
    std::string name;
    std::vector<std::string> args;
    ConfigFactory factory;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"missing executable",
       {"/opt/driver/bin/missing"},
       nullptr,
       "exec /opt/driver/bin/missing: no such file or directory"},
      {"not in PATH", {"missing"}, nullptr, "exec missing: executable file not found in $PATH"},
      {"unknown file system",
       {"/opt/driver/bin/driver"},
       with_mount({"none", "/bad", "no-such-fs", 0, ""}),
       "mount /bad: no such device"},
      {"missing bind source",
       {"/opt/driver/bin/driver"},
       with_mount({"/no/such/source", "/bound", "bind", MS_BIND, ""}),
       "mount /bound: no such file or directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string id = NewID();
    Process p;
    p.args = tc.args;
    auto c = rt_.ContainerFromRoot(id, rootfs_, p, tc.factory);
    ASSERT_TRUE(c) << c.error().Text();
    // The state exists after creation, so its absence further down is the work of the failed
    // Start().
    ASSERT_TRUE(fs::exists(StateDir(id)));
    auto err = (*c)->Start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), tc.want);
    EXPECT_FALSE(fs::exists(StateDir(id)));
    // Children() counts zombies too, so an empty list means that the process begun for the
    // container was also reaped.
    EXPECT_TRUE(Children().empty());
    EXPECT_EQ((*c)->Status(), Status::Stopped);
  }
}

TEST_F(ContainerTest, ProcessesAreThoseOfTheContainer) {
  Pipe in, out;
  Process p;
  p.args = {"/opt/driver/bin/driver", "spawn"};
  p.stdin_fd = in.r.get();
  p.stdout_fd = out.w.get();
  auto c = rt_.ContainerFromRoot(NewID(), rootfs_, p);
  ASSERT_TRUE(c) << c.error().Text();
  auto before = (*c)->Processes();
  ASSERT_TRUE(before);
  // Before the start the list is empty and not an error; the same holds after the program has
  // ended.
  EXPECT_TRUE(before->empty());
  ASSERT_FALSE((*c)->Start());
  in.r.Reset();
  out.w.Reset();
  ASSERT_EQ(ReadLine(out.r.get()), "spawned");
  // Starting it again fails and leaves the running container alone.
  auto again = (*c)->Start();
  EXPECT_TRUE(ErrContainerStarted.Is(again)) << again.Text();
  EXPECT_EQ((*c)->Status(), Status::Running);
  auto pids = (*c)->Processes();
  ASSERT_TRUE(pids) << pids.error().Text();
  ASSERT_EQ(pids->size(), 2u);
  // The container's init comes first in the list, its child second.
  EXPECT_EQ((*pids)[0], (*c)->State()->init_process_pid);
  // Both processes share one PID namespace, and it is not that of this test.
  std::string ns = fs::read_symlink("/proc/" + std::to_string((*pids)[0]) + "/ns/pid");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string((*pids)[1]) + "/ns/pid"), ns);
  EXPECT_NE(fs::read_symlink("/proc/self/ns/pid"), ns);
  in.w.Reset();
  ASSERT_FALSE((*c)->Wait());
  EXPECT_TRUE((*c)->Processes()->empty());
  EXPECT_FALSE((*c)->Destroy());
}

TEST_F(ContainerTest, LifecycleStateAndNoZombies) {
  std::string id = NewID();
  Process p;
  p.args = {"/opt/driver/bin/driver", "exit", "3"};
  // Taken before the creation, so that the recorded time must fall between this and the moment of
  // the check.
  auto before = std::chrono::system_clock::now();
  auto c = rt_.ContainerFromRoot(id, rootfs_, p);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->ID(), id);
  EXPECT_EQ((*c)->Config().hostname, id);
  EXPECT_EQ((*c)->Config().rootfs, rootfs_);
  EXPECT_EQ((*c)->Status(), Status::Created);
  auto state = (*c)->State();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->id, id);
  // Zero stands for "not started"; the real PID is seen after Run().
  EXPECT_EQ(state->init_process_pid, 0);
  EXPECT_GE(state->created, before);
  EXPECT_LE(state->created, std::chrono::system_clock::now());
  EXPECT_TRUE(fs::exists(StateDir(id) + "/state.json"));
  EXPECT_TRUE((*c)->Wait()) << "waiting for a container that never started";

  // The ID is taken while the container exists.
  auto again = rt_.ContainerFromRoot(id, rootfs_, p);
  ASSERT_FALSE(again);
  EXPECT_TRUE(ErrContainerExists.Is(again.error()));

  // A program that ends with status 3 is not an error of Run(). The status is read from ExitInfo()
  // instead.
  ASSERT_FALSE((*c)->Run());
  pid_t pid = (*c)->State()->init_process_pid;
  EXPECT_GT(pid, 0);
  EXPECT_EQ((*c)->Status(), Status::Stopped);
  siginfo_t info = (*c)->linux_container().ExitInfo();
  EXPECT_EQ(info.si_code, CLD_EXITED);
  EXPECT_EQ(info.si_status, 3);
  // A zombie keeps its entry in /proc, so a missing entry means the process was waited for.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the driver was not reaped";
  EXPECT_TRUE(Children().empty());
  // The saved state was written again after the start and keeps the PID once the program has
  // ended.
  EXPECT_NE(
      ReadFile(StateDir(id) + "/state.json").find("\"init_process_pid\":" + std::to_string(pid)),
      std::string::npos);
  EXPECT_TRUE((*c)->Start()) << "a container starts once";

  ASSERT_FALSE((*c)->Destroy());
  EXPECT_FALSE(fs::exists(StateDir(id)));
  // Destroying twice is allowed: the second call finds nothing to do and reports no error.
  // State(), on the other hand, fails from here on.
  EXPECT_FALSE((*c)->Destroy());
  EXPECT_EQ((*c)->Status(), Status::Stopped);
  EXPECT_FALSE((*c)->State());
}

// A container dropped while its program runs leaves the program alone; its state goes once the
// program has ended.
TEST_F(ContainerTest, DroppedContainerCleansUpWhenProgramEnds) {
  std::string id = NewID();
  Pipe in, out;
  Process p;
  p.args = {"/opt/driver/bin/driver", "spawn"};
  p.stdin_fd = in.r.get();
  p.stdout_fd = out.w.get();
  {
    // The block ends the life of the Container object while the program still runs.
    auto c = rt_.ContainerFromRoot(id, rootfs_, p);
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_FALSE((*c)->Start());
  }
  in.r.Reset();
  out.w.Reset();
  ASSERT_EQ(ReadLine(out.r.get()), "spawned");
  // The object is gone, but the state must stay as long as the program lives.
  EXPECT_TRUE(fs::exists(StateDir(id)));
  in.w.Reset();
  EXPECT_EQ(ReadAllFrom(out.r.get()), "");  // the program has ended: its output is closed
  // The cleanup follows the program's end at its own pace, so the test polls for it, for ten
  // seconds at most.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::exists(StateDir(id)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(fs::exists(StateDir(id)));
  EXPECT_TRUE(Children().empty());
}

// At shutdown the daemon gives its drivers a grace period, then kills what is left. The probe
// has no SIGTERM handler, so as its namespace's init it ignores SIGTERM from outside.
TEST_F(ContainerTest, KillAllEndsWhatOutlivesTheGracePeriod) {
  // The vector keeps both write ends open until the test is over, so neither probe can end because
  // its input did.
  std::vector<Pipe> inputs(2);
  std::vector<std::unique_ptr<Container>> containers;
  for (auto& in : inputs) {
    Process p;
    p.args = {"/opt/driver/bin/driver", "spawn"};
    p.stdin_fd = in.r.get();
    auto c = rt_.ContainerFromRoot(NewID(), rootfs_, p);
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_FALSE((*c)->Start());
    // Stop() succeeds, since sending the signal is all it does; the probe ignores it and is still
    // running below.
    ASSERT_FALSE((*c)->Stop());
    containers.push_back(std::move(*c));
  }
  EXPECT_EQ(containers[0]->Status(), Status::Running);
  rt_.factory()->KillAll(std::chrono::milliseconds(50));
  for (auto& c : containers) {
    EXPECT_EQ(c->Status(), Status::Stopped);
    siginfo_t info = c->linux_container().ExitInfo();
    // Killed by SIGKILL, and not exited: the programs outlived the 50 ms and KillAll() had to end
    // them.
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGKILL);
    EXPECT_FALSE(c->Destroy());
  }
  EXPECT_TRUE(Children().empty());
  rt_.factory()->KillAll(std::chrono::hours(1));  // nothing runs: returns at once
}

// The helper of ContainersDieWithTheProcessThatStartedThem: starts the probe ("spawn") in a
// container of a runtime on `storage`, with this process's standard input as the probe's, writes
// the PIDs of the container's processes to standard output on one line, and waits to be killed.
constexpr char kHoldProbe[] = "--hold-probe";
// Each failing step returns a code of its own, from 2 to 6. On success the function does not
// return, which keeps the runtime and the container alive until the process is killed.
int HoldProbe(const std::string& storage, const std::string& rootfs) {
  Runtime rt = NewRuntime(storage);
  if (auto err = rt.Init()) return 2;
  Pipe out;
  Process p;
  p.args = {"/opt/driver/bin/driver", "spawn"};
  p.stdin_fd = 0;
  p.stdout_fd = out.w.get();
  auto c = rt.ContainerFromRoot(NewID(), rootfs, p);
  // The two tests read in opposite ways: a Result is false on failure, the Error of Start() is
  // true.
  if (!c || (*c)->Start()) return 3;
  out.w.Reset();
  if (ReadLine(out.r.get()) != "spawned") return 4;
  auto pids = (*c)->linux_container().Processes();
  if (!pids) return 5;
  std::string line;
  for (pid_t pid : *pids) line += std::to_string(pid) + " ";
  line += "\n";
  // One write for the whole line, so the reader gets all PIDs or sees a failed helper, not a part
  // of the list.
  if (write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 6;
  // pause() returns after a handled signal, hence the loop.
  for (;;) pause();
}

// Containers are started by whichever thread asks, and those threads come and go; a container
// must keep running when the thread that started it has ended.
TEST_F(ContainerTest, ProgramOutlivesTheThreadThatStartedIt) {
  // Tries the watch on the current thread first, since not every kernel can open a pidfd for a
  // single thread. The trial object is gone after the if.
  if (testing::ProcessWatch probe;
      !probe.Add(static_cast<pid_t>(gettid()), testing::ProcessWatch::kThread)) {
    GTEST_SKIP() << "no pidfd of a thread on this kernel";
  }
  Pipe in, out;
  Process p;
  p.args = {"/opt/driver/bin/driver", "spawn"};
  p.stdin_fd = in.r.get();
  p.stdout_fd = out.w.get();
  std::unique_ptr<Container> c;
  errors::Error err;
  testing::ProcessWatch starter;
  bool watched = false;
  std::thread thread([&] {
    // Registered from inside the thread, while its ID is valid. Linux sends a parent-death signal
    // when the creating thread ends, even if its process lives on, so the end of this very thread
    // has to be observed.
    watched = starter.Add(static_cast<pid_t>(gettid()), testing::ProcessWatch::kThread);
    auto made = rt_.ContainerFromRoot(NewID(), rootfs_, p);
    if (!made) {
      err = made.error();
    } else {
      c = std::move(*made);
      err = c->Start();
    }
  });
  thread.join();
  // The thread stores its results in outer variables, and they are checked here because an ASSERT
  // inside the lambda would end the thread and not the test. join() makes them visible.
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(watched);
  // Readable once the thread is through its exit, after any signal to its children is sent.
  ASSERT_TRUE(starter.AllEnd(std::chrono::seconds(10)));
  in.r.Reset();
  out.w.Reset();
  ASSERT_EQ(ReadLine(out.r.get()), "spawned");
  in.w.Reset();
  ASSERT_FALSE(c->Wait());
  siginfo_t info = c->linux_container().ExitInfo();
  // A normal exit after the end of its input shows that the program was not killed when its
  // starter went.
  EXPECT_EQ(info.si_code, CLD_EXITED) << "the program was killed by signal " << info.si_status;
  EXPECT_EQ(info.si_status, 0);
  EXPECT_FALSE(c->Destroy());
}

// A daemon that crashes or is killed outright takes its containers with it: each program is
// killed when the process that started it is gone, and the rest of its container with it. The
// helper (this program, see HoldProbe) starts the probe with our pipe as its input, which stays
// open here, so nothing but a kill ends the probe.
TEST_F(ContainerTest, ContainersDieWithTheProcessThatStartedThem) {
  Pipe in, out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies on 0 and 1 lose close-on-exec, while the original ends close when the helper is
  // executed.
  posix_spawn_file_actions_adddup2(&actions, in.r.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.w.get(), 1);
  std::string self = fs::read_symlink("/proc/self/exe");
  // Four arguments with the program's name, which is what main() looks for. The helper gets a
  // storage of its own and so leaves nothing in that of rt_.
  std::vector<std::string> args = {self, kHoldProbe, dir_ + "/hold-storage", rootfs_};
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must stay unchanged until posix_spawn has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t helper = 0;
  ASSERT_EQ(posix_spawn(&helper, self.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  in.r.Reset();
  out.w.Reset();
  // If the helper fails, its end closes the pipe and the line is empty; the size check below then
  // fails instead of the test hanging.
  std::stringstream line(ReadLine(out.r.get()));
  testing::ProcessWatch container;
  for (pid_t pid; line >> pid;) {
    // Taken while the processes run: a pidfd stays with its process, even if the number is used
    // again later.
    ASSERT_TRUE(container.Add(pid)) << "pidfd_open " << pid << ": " << strerror(errno);
  }
  ASSERT_EQ(container.size(), 2u) << "the probe and its child";
  // With no time to wait, this asks whether both are still alive before the helper is killed.
  EXPECT_FALSE(container.AllEnd(std::chrono::milliseconds(0)));

  // SIGKILL cannot be handled, so the helper has no chance to stop the container itself.
  ASSERT_EQ(kill(helper, SIGKILL), 0);
  int status = 0;
  // Also reaps the helper, which would otherwise show up in Children() in later tests.
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(container.AllEnd(std::chrono::seconds(10))) << "the container outlived its starter";
}

// Each language's pool starts its instances from its own thread.
TEST_F(ContainerTest, ProcessSettings) {
  Pipe extra;
  // 13 is the length of the text with its newline. The pipe holds it until the program reads, and
  // closing the write end gives that program an end of file. The content can be read once, so one
  // case uses it.
  ASSERT_EQ(write(extra.w.get(), "through fd 3\n", 13), 13);
  extra.w.Reset();
  // `set` changes the Process before the container is made. An empty want_err means that the run
  // must succeed.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(Process&)> set;
    std::string want_out;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"default user", {"ids"}, [](Process&) {}, "uid 0 gid 0 groups \n", ""},
      {"numeric user and groups",
       {"ids"},
       [](Process& p) {
         p.user = "1000:1001";
         p.additional_groups = {"5", "7"};
       },
       "uid 1000 gid 1001 groups 5,7\n",
       ""},
      {"working directory",
       {"cwd"},
       [](Process& p) { p.cwd = "/opt/driver"; },
       "/opt/driver\n",
       ""},
      {"limit of the process",
       {"nofile"},
       [](Process& p) {
         // Takes the place of the 1025 that a program gets by default.
         p.rlimits = {{RLIMIT_NOFILE, 64, 64}};
       },
       "limit 64 64\nopen 64\nerrno 24\n",
       ""},
      {"extra file",
       {"fd3"},
       [&](Process& p) { p.extra_files = {extra.r.get()}; },
       "through fd 3\n",
       ""},
      {"user name",
       {"ids"},
       [](Process& p) { p.user = "nobody"; },
       "",
       "invalid user \"nobody\": only numeric uid[:gid] is supported"},
      {"capabilities",
       {"ids"},
       [](Process& p) { p.capabilities = {"CAP_CHOWN"}; },
       "",
       "process setting Capabilities is not supported"},
      {"console",
       {"ids"},
       [](Process& p) { p.console_socket = 0; },
       "",
       "process setting ConsoleSocket is not supported"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pipe out;
    Process p;
    p.args = {"/opt/driver/bin/driver"};
    p.args.insert(p.args.end(), tc.args.begin(), tc.args.end());
    p.stdout_fd = out.w.get();
    tc.set(p);
    std::string id = NewID();
    auto c = rt_.ContainerFromRoot(id, rootfs_, p);
    // Unsupported settings are not refused at creation either; their error comes from Run().
    ASSERT_TRUE(c) << c.error().Text();
    auto err = (*c)->Run();
    out.w.Reset();
    EXPECT_EQ(err ? err.Text() : "", tc.want_err);
    // For the refused settings this is empty, which shows that the program did not get to run.
    EXPECT_EQ(ReadAllFrom(out.r.get()), tc.want_out);
    (*c)->Destroy();
    EXPECT_FALSE(fs::exists(StateDir(id)));
  }
}

TEST_F(ContainerTest, ContainersStartFromManyThreadsAtOnce) {
  constexpr int kThreads = 4, kEach = 3;
  // Sized before the threads start: each thread appends to its own element, so no lock is needed
  // and no element moves.
  std::vector<std::vector<Outcome>> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &outcomes] {
      for (int i = 0; i < kEach; ++i) outcomes[t].push_back(RunProbe({"hostname"}));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& list : outcomes) {
    for (const auto& o : list) {
      EXPECT_FALSE(o.err) << o.err.Text();
      // The host name must be the container's own ID, so twelve overlapping runs may not mix up
      // their configurations or their pipes.
      EXPECT_EQ(o.out, o.id + "\n");
      EXPECT_FALSE(fs::exists(StateDir(o.id)));
    }
  }
  EXPECT_TRUE(Children().empty());
}

TEST_F(ContainerTest, ContainerFromRootRefusesBadInput) {
  Process p;
  p.args = {"/opt/driver/bin/driver"};
  // Earlier tests may have left entries, so the count is compared with n0 and not with zero.
  auto count = [&] {
    auto n = std::distance(fs::directory_iterator(dir_ + "/storage/containers"),
                           fs::directory_iterator());
    return n;
  };
  auto n0 = count();

  std::string other = dir_ + "/images/probe/without-json";
  // A root file system with no ".json" beside it; the error must name the file that was not found.
  fs::create_directories(other);
  auto no_json = rt_.ContainerFromRoot(NewID(), other, p);
  ASSERT_FALSE(no_json);
  EXPECT_EQ(no_json.error().Code(), ENOENT);
  EXPECT_NE(no_json.error().Text().find(other + ".json"), std::string::npos)
      << no_json.error().Text();

  // The ID becomes a directory name, so empty, ".", anything with a slash and a name of 65
  // characters are refused.
  for (const std::string& id :
       std::vector<std::string>{"", "../escape", "a/b", ".", std::string(65, 'a')}) {
    auto c = rt_.ContainerFromRoot(id, rootfs_, p);
    ASSERT_FALSE(c) << id;
    EXPECT_TRUE(ErrInvalidContainerID.Is(c.error())) << c.error().Text();
  }
  EXPECT_EQ(count(), n0);
  // "../escape" appended to the containers directory would have ended up here.
  EXPECT_FALSE(fs::exists(dir_ + "/storage/escape"));

  // Left without Init() on purpose.
  Runtime fresh = NewRuntime(dir_ + "/storage");
  auto early = fresh.ContainerFromRoot(NewID(), rootfs_, p);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "container runtime not initialised");
}

// A driver image served from this test: its root file system is the probe's.
class ProbeImage : public DriverImage {
 public:
  ProbeImage(std::string name, std::string source) : name_(name), source_(source) {}
  // 32 bytes of 0x5a; in hex that is "5a" 32 times, the directory name the test expects for the
  // installed root.
  errors::Result<runtime::Digest> Digest() const override {
    return runtime::Digest(std::string(32, '\x5a'));
  }
  // Fails in any case, and the installation in the test below works nevertheless.
  errors::Result<ImageInspectInfo> Inspect() const override {
    return errors::Fail(errors::Error::Plain("not inspectable"));
  }
  std::string Name() const override { return name_; }
  // Writes the layout that ContainerFromRoot needs: the root at `path` and the configuration at
  // path + ".json". Each step runs only if the one before left ec clear, so the first error is the
  // one returned.
  errors::Error WriteTo(const std::string& path) const override {
    std::error_code ec;
    fs::create_directories(path + "/opt/driver/bin", ec);
    if (!ec) fs::copy_file(source_ + "/opt/driver/bin/driver", path + "/opt/driver/bin/driver", ec);
    if (!ec) fs::copy_file(source_ + ".json", path + ".json", ec);
    return ec ? errors::Error::Errno(ec.value(), "copy") : errors::Error();
  }

 private:
  std::string name_, source_;
};

TEST_F(ContainerTest, ContainersOfInstalledImages) {
  ProbeImage image("quorle/probe-driver:latest", rootfs_);
  Process p;
  p.args = {"/opt/driver/bin/driver", "hostname"};

  auto entries = [&] {
    return std::distance(fs::directory_iterator(dir_ + "/storage/containers"),
                         fs::directory_iterator());
  };
  auto before = entries();
  auto missing = rt_.Container(NewID(), image, p);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(ErrDriverNotInstalled.Is(missing.error()));
  // The refusal comes without leaving a state directory behind.
  EXPECT_EQ(entries(), before);

  auto installed = rt_.InstallDriver(image, false);
  ASSERT_FALSE(installed) << installed.Text();
  auto rootfs = rt_.RootFS(image);
  ASSERT_TRUE(rootfs) << rootfs.error().Text();
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "5a";
  // The image's name is used as it is, tag included, and the digest in hex is the last component.
  EXPECT_EQ(*rootfs, dir_ + "/storage/images/quorle/probe-driver:latest/" + hex);
  Pipe out;
  p.stdout_fd = out.w.get();
  std::string id = NewID();
  auto c = rt_.Container(id, image, p);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Config().rootfs, *rootfs);
  ASSERT_FALSE((*c)->Run());
  out.w.Reset();
  EXPECT_EQ(ReadAllFrom(out.r.get()), id + "\n");
  EXPECT_FALSE((*c)->Destroy());

  // A second root file system beside the first makes the image dirty.
  fs::create_directories(*rootfs + "-other");
  auto dirty = rt_.Container(NewID(), image, p);
  ASSERT_FALSE(dirty);
  EXPECT_TRUE(ErrDirtyDriverStorage.Is(dirty.error()));
  // Removed again, so that RemoveDriver() below deals with a single root file system.
  fs::remove_all(*rootfs + "-other");

  ASSERT_FALSE(rt_.RemoveDriver(image));
  auto removed = rt_.Container(NewID(), image, p);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(ErrDriverNotInstalled.Is(removed.error()));
}

// The argument after the program's name decides, and must be exactly "init". What follows it is
// ignored, so {"quorled", "init", "x"} counts, while "init" in a later place does not.
TEST(BootstrapTest, OnlyExactlyInitStartsAnInit) {
  struct Case {
    std::vector<std::string> args;
    bool init;
  };
  const std::vector<Case> cases = {
      {{"quorled"}, false},
      {{"quorled", "init"}, true},
      {{"quorled", "init2"}, false},
      {{"quorled", "INIT"}, false},
      {{"quorled", "", "init"}, false},
      {{"quorled", "init", "x"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsInitInvocation(c.args), c.init) << ::testing::PrintToString(c.args);
  }
}

// Runs this test program with `arg` and no tests; returns its exit status and standard error.
std::pair<int, std::string> RunSelf(const std::string& arg) {
  Pipe err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err.w.get(), 2);
  std::string self = fs::read_symlink("/proc/self/exe");
  // The filter excludes all tests. If Bootstrap() returns, Google Test has nothing to run and the
  // status is 0, and the program does not start itself over and over.
  std::vector<std::string> args = {self, arg, "--gtest_filter=-*"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // An empty environment, so _QUORLE_INIT_FD cannot be inherited from whatever runs the tests.
  char* envp[] = {nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  err.w.Reset();
  // Read to the end before waitpid(), so that the child cannot block on a full pipe while we wait
  // for it.
  std::string text = ReadAllFrom(err.r.get());
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 stands for an end by a signal, which no exit status can equal.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(BootstrapTest, ReturnsUnlessInitAndFailsLoudlyWithoutHandshake) {
  for (const char* arg : {"init2", "INIT"}) {
    auto [status, err] = RunSelf(arg);
    EXPECT_EQ(status, 0) << arg << ": " << err;
  }
  auto [status, err] = RunSelf("init");
  // Here Bootstrap() does not return to main(): with "init" but no handshake descriptor it prints
  // the reason and exits with 1.
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("not started as a container init: _QUORLE_INIT_FD is not set"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace quorle::runtime

int main(int argc, char** argv) {
  // Comes before any other use of the arguments, since an "init" invocation must not reach Google
  // Test.
  quorle::runtime::Bootstrap();
  // The program's name, the flag, the storage and the root file system make four. Handled ahead of
  // Google Test, so the helper runs no tests.
  if (argc == 4 && std::string(argv[1]) == quorle::runtime::kHoldProbe) {
    return quorle::runtime::HoldProbe(argv[2], argv[3]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
