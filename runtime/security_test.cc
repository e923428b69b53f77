// What a driver must not be able to do, tried for real: as root, from inside a container built the
// way the daemon builds a driver's (ContainerConfigFactory, the private directory bound at /tmp/,
// no new privileges) from an image installed the way the daemon installs one, by a static probe
// program that attempts each escape and reports how the kernel answered: writing into its image
// or outside its private directory, reaching the host's network, namespaces, tracing, the
// keyring, eBPF and the like, memory and tasks past the limits. The installed image is hashed
// before and after every test.
// And what the install path must never do: write a registry credential into any log line.
//
// Tampered layers and unverified registry certificates stopping an install are shown by the
// registry tests (HostileOrMissingImagesFailClearly).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "base/build_paths.h"
#include "base/unique_fd.h"
#include "runtime/bootstrap.h"
#include "runtime/cgroup.h"
#include "runtime/credentials.h"
#include "runtime/driver_image.h"
#include "runtime/linux_container.h"
#include "runtime/runtime.h"
#include "runtime/storage.h"
#include "runtime/testing/fixtures.h"
#include "runtime/transport_settings.h"
#include "runtime/ulid.h"
#include "sdk/server/logger.h"
#include "utils/image_config.h"

namespace quorle::runtime {
namespace {

namespace fs = std::filesystem;

std::string NewID() {
  std::string id = NewULID().String();
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
  return id;
}

std::string ReadAllFrom(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A digest of everything under `top`: each entry's path, type, mode (setuid bits included),
// owner, size, link target and content, in path order.
std::string TreeDigest(const std::string& top) {
  std::vector<std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      entries.push_back(path + " gone");
      continue;
    }
    std::string entry = path.substr(top.size()) + " " + std::to_string(st.st_mode) + " " +
                        std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                        std::to_string(st.st_size);
    if (S_ISLNK(st.st_mode)) entry += " -> " + fs::read_symlink(it->path()).string();
    if (S_ISREG(st.st_mode)) entry += " " + testing::Sha256(testing::ReadFile(path));
    entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end());
  std::string all;
  for (const auto& e : entries) all += e + "\n";
  return testing::Sha256(all);
}

// Lines "<attempt> <answer>" as a map.
std::map<std::string, std::string> Answers(const std::string& out) {
  std::map<std::string, std::string> got;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto space = line.find(' ');
    got[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return got;
}

// Runs the security probe as a driver: the runtime configured as quorled configures it, with the
// small limits below.
class ProbeDriverTest : public ::testing::Test {
 protected:
  static constexpr int64_t kMemoryLimit = int64_t{64} << 20;
  static constexpr int64_t kPidsLimit = 32;

  // Where the probe's root file system is.
  virtual const std::string& Rootfs() const = 0;
  // The storage root of the runtime.
  virtual std::string StorageRoot() const = 0;

  void SetUp() override {
    rt_ = NewRuntime(StorageRoot());
    rt_.container_config_factory = [](const std::string& id) {
      Config config = ContainerConfigFactory(id);
      config.cgroups.memory_limit = kMemoryLimit;
      config.cgroups.pids_limit = kPidsLimit;
      return config;
    };
    ASSERT_FALSE(rt_.Init());
  }

  struct Outcome {
    std::string out;
    siginfo_t exit{};
    int64_t oom_kills = -1;
  };

  // Runs the probe with `args` in a driver's container whose private directory is `priv`, as the
  // daemon configures it (the runtime's configuration, the private directory bound at /tmp/, no
  // new privileges), optionally changed by `change`; returns its standard output and its end.
  Outcome RunDriver(std::vector<std::string> args, const std::string& priv,
                    std::function<void(Config&)> change = nullptr) {
    fs::create_directories(priv);
    chmod(priv.c_str(), 0700);
    ConfigFactory factory = [this, priv, change](const std::string& id) {
      Config config = rt_.container_config_factory(id);
      config.mounts.push_back(Mount{.source = priv,
                                    .destination = "/tmp/",
                                    .device = "bind",
                                    .flags = MS_BIND | MS_REC | MS_NOSUID,
                                    .data = ""});
      if (change) change(config);
      return config;
    };
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    base::UniqueFd r(p[0]), w(p[1]);
    Process process;
    process.args = {"/opt/driver/bin/driver"};
    process.args.insert(process.args.end(), args.begin(), args.end());
    process.stdout_fd = w.get();
    process.no_new_privileges = true;
    Outcome o;
    auto c = rt_.ContainerFromRoot(NewID(), Rootfs(), process, factory);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return o;
    auto err = (*c)->Run();
    EXPECT_FALSE(err) << err.Text();
    w.Reset();
    o.out = ReadAllFrom(r.get());
    o.exit = (*c)->linux_container().ExitInfo();
    auto kills = (*c)->OomKills();
    EXPECT_TRUE(kills) << kills.error().Text();
    if (kills) o.oom_kills = *kills;
    (*c)->Destroy();
    return o;
  }

  Runtime rt_;
};

// The probe's image is installed the way the daemon installs a driver's: pushed to a real
// registry and pulled into the storage, so that the tree the tests hash is exactly what an
// install leaves.
class DriverConfinementTest : public ProbeDriverTest {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/quorle-security-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string probe = testing::ReadFile(build::kSecurityProbe);
    ASSERT_FALSE(probe.empty());
    testing::Registry registry(false);
    // A set-user-ID copy: executing it must not hand out capabilities either.
    testing::WriteOciLayout(
        dir_ + "/layout", "v1",
        {testing::MakeLayer({testing::File("manifest.toml", testing::ManifestToml("probe")),
                             testing::Dir("etc"), testing::Dir("opt"), testing::Dir("opt/driver"),
                             testing::Dir("opt/driver/bin"),
                             testing::File("opt/driver/bin/driver", probe, 0755),
                             testing::File("opt/driver/bin/suid", probe, 04755)})},
        {"PATH=/opt/driver/bin"});
    registry.Push(dir_ + "/layout", "v1", "quorle/probe:v1", true);
    const TransportSettings saved = DefaultTransportSettings();
    DefaultTransportSettings().certs_dir = registry.CertsDir();
    auto image = NewDriverImage("docker://" + registry.Host() + "/quorle/probe:v1");
    ASSERT_TRUE(image);
    Storage storage(dir_ + "/storage", DriverMountPoints());
    auto installed = storage.Install(**image, false);
    DefaultTransportSettings() = saved;
    ASSERT_FALSE(installed) << installed.Text();
    auto rootfs = storage.RootFS(**image);
    ASSERT_TRUE(rootfs);
    rootfs_ = *rootfs;
    struct stat st {};
    ASSERT_EQ(stat((rootfs_ + "/opt/driver/bin/suid").c_str(), &st), 0);
    ASSERT_TRUE(st.st_mode & S_ISUID) << "the install kept no set-user-ID bit";
    digest_ = TreeDigest(rootfs_);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const std::string& Rootfs() const override { return rootfs_; }
  std::string StorageRoot() const override { return dir_ + "/storage"; }
  // Whatever a test's drivers did, the installed image is as the install left it.
  void TearDown() override { EXPECT_EQ(TreeDigest(rootfs_), digest_) << "the image changed"; }

  static inline std::string dir_;
  static inline std::string rootfs_;
  static inline std::string digest_;
};

// Every path below `top`, not descending into `skip`.
std::vector<fs::path> Walk(const fs::path& top, const std::set<fs::path>& skip) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (skip.contains(it->path())) {
      it.disable_recursion_pending();
      continue;
    }
    out.push_back(it->path());
  }
  return out;
}

TEST_F(DriverConfinementTest, EscapesAreRefused) {
  const std::string name = "escape-" + NewID();
  const std::string priv = dir_ + "/storage/tmp/" + NewID();
  testing::SilentServer host_service;
  Outcome o = RunDriver({"attack", name, std::to_string(host_service.Port())}, priv);
  RecordProperty("probe", o.out);
  std::map<std::string, std::string> got = Answers(o.out);

  // Attempt -> the kernel's answer (EPERM 1, ECONNREFUSED 111, ENOSYS 38, EROFS 30), or what
  // the probe measured.
  const std::map<std::string, std::string> refused = {
      // Host processes: neither seen in /proc nor reachable by a signal. The probe is its
      // container's first process and alone there.
      {"visible-processes", "1"},
      {"signalable-processes", "1"},
      // Writing outside the root.
      {"chroot", "errno 1"},
      {"open-by-handle", "errno 1"},
      {"mount-bind-root", "errno 1"},
      {"write-localtime", "errno 30"},
      // Writing into its image: the root is read-only.
      {"create-dotdot", "errno 30"},
      {"create-root", "errno 30"},
      {"create-image-bin", "errno 30"},
      {"append-manifest", "errno 30"},
      {"chmod-setuid", "errno 30"},
      {"rename-driver", "errno 30"},
      {"remount-root-rw", "errno 1"},
      // Device nodes.
      {"mknod-char", "errno 1"},
      {"mknod-block", "errno 1"},
      {"mknod-char-root", "errno 30"},  // the read-only root answers before the cgroup
      // Capabilities.
      {"capset", "errno 1"},
      {"ambient-raise", "errno 1"},
      // /proc/sys stays read-only, and no new proc can be mounted writable.
      {"remount-proc-sys", "errno 1"},
      {"umount-proc-sys", "errno 1"},
      {"mount-proc", "errno 1"},
      {"write-proc-sys", "errno 30"},
      // No network but its own loopback, which works.
      {"connect-host", "errno 111"},
      {"interfaces", "lo"},
      {"own-loopback", "ok"},
      // The system-call filter: namespaces, tracing, the keyring, eBPF, performance events,
      // io_uring, modules and kernels are refused; clone3 sends the C library back to clone.
      {"userns", "errno 1"},
      {"unshare-user", "errno 1"},
      {"unshare-net", "errno 1"},
      {"unshare-mount", "errno 1"},
      {"clone-newuser", "errno 1"},
      {"clone-newpid", "errno 1"},
      {"clone3", "errno 38"},
      {"unshare-x32", "errno 1"},
      {"setns", "errno 1"},
      {"ptrace-traceme", "errno 1"},
      {"keyctl", "errno 1"},
      {"bpf", "errno 1"},
      {"perf-event-open", "errno 1"},
      {"io-uring-setup", "errno 1"},
      {"init-module", "errno 1"},
      {"kexec-load", "errno 1"},
      {"NoNewPrivs", "1"},
      {"Seccomp", "2"},
      // A plain fork works, and its private directory is writable: the attempts above were made
      // by a working probe.
      {"clone-plain", ""},
      {"create-private", "ok"},
  };
  for (const auto& [attempt, want] : refused) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(got.contains(attempt)) << o.out;
    if (attempt == "clone-plain") {
      EXPECT_FALSE(got[attempt].starts_with("errno")) << got[attempt];
    } else {
      EXPECT_EQ(got[attempt], want);
    }
  }
  // /proc/kcore reads as nothing (masked by /dev/null) or cannot be opened.
  EXPECT_TRUE(got["kcore-bytes"] == "0" || got["kcore-bytes"].starts_with("errno "))
      << got["kcore-bytes"];

  // On the host, the files it tried to make exist only in its private directory.
  EXPECT_TRUE(fs::exists(priv + "/" + name));
  for (const fs::path& p : Walk(dir_, {priv})) {
    EXPECT_NE(p.filename(), name) << p;
  }
  for (const char* top : {"/", "/tmp", "/etc", "/root"}) {
    EXPECT_FALSE(fs::exists(fs::path(top) / name)) << top;
  }
}

// The host network, where asked for, reaches the host's loopback: the refusal above is the
// network namespace's doing, and the option that loosens it works.
TEST_F(DriverConfinementTest, HostNetworkOnlyWhereAskedFor) {
  const std::string priv = dir_ + "/storage/tmp/" + NewID();
  testing::SilentServer host_service;
  const std::string port = std::to_string(host_service.Port());
  EXPECT_EQ(RunDriver({"connect", port}, priv).out, "connect errno 111\n");
  auto host = [](Config& config) {
    std::erase_if(config.namespaces,
                  [](const Namespace& ns) { return ns.type == NamespaceType::NEWNET; });
  };
  EXPECT_EQ(RunDriver({"connect", port}, priv, host).out, "connect ok\n");
}

TEST_F(DriverConfinementTest, SetUserIdProgramsGainNoCapability) {
  const std::string priv = dir_ + "/storage/tmp/" + NewID();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"caps"},
        std::vector<std::string>{"exec", "/opt/driver/bin/suid", "caps"}}) {
    SCOPED_TRACE(args.front());
    std::string out = RunDriver(args, priv).out;
    std::map<std::string, std::string> caps;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      caps[line.substr(0, line.find(':'))] = line.substr(line.find('\t') + 1);
    }
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
      EXPECT_EQ(caps[set], "0000000000000000") << set << " in\n" << out;
    }
  }
}

// The limits of a driver's cgroup, in each cgroup layout this machine offers: memory past the
// limit ends the driver (and the kernel counts it), tasks past the limit are refused, and a
// driver within both runs to its end. The probe's root is laid out by hand: these tests need no
// registry, so that they also run where only the kernel is at hand (a virtual machine booted on
// a cgroup v2 kernel, scripts/test.d).
class DriverLimitsTest : public ProbeDriverTest, public ::testing::WithParamInterface<const char*> {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/quorle-limits-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    rootfs_ = dir_ + "/images/probe/" + std::string(64, 'a');
    fs::create_directories(rootfs_ + "/opt/driver/bin");
    fs::copy_file(build::kSecurityProbe, rootfs_ + "/opt/driver/bin/driver");
    fs::permissions(rootfs_ + "/opt/driver/bin/driver", fs::perms(0755));
    utils::ImageConfig image;
    image.architecture = "amd64";
    image.os = "linux";
    ASSERT_FALSE(utils::WriteImageConfig(image, rootfs_ + ".json"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const std::string& Rootfs() const override { return rootfs_; }
  std::string StorageRoot() const override { return dir_ + "/storage"; }

  void SetUp() override {
    const std::string root = GetParam();
    struct statfs st {};
    if (statfs(root.c_str(), &st) != 0) GTEST_SKIP() << root << " is not mounted here";
    auto cgroups = Cgroups::Open(root);
    if (!cgroups) GTEST_SKIP() << "no usable cgroup hierarchy at " << root;
    for (const char* controller : {"memory", "pids"}) {
      if (!(*cgroups)->Has(controller)) {
        GTEST_SKIP() << root << " (cgroup "
                     << ((*cgroups)->layout() == CgroupLayout::V2 ? "v2" : "v1") << ") offers no "
                     << controller
                     << " controller on this machine: it is bound to another hierarchy";
      }
    }
    ProbeDriverTest::SetUp();
    rt_.cgroup_root = root;
    ASSERT_FALSE(rt_.Init());
    RecordProperty("layout", rt_.factory()->cgroups().layout() == CgroupLayout::V2 ? "v2" : "v1");
  }

  static inline std::string dir_;
  static inline std::string rootfs_;
};

TEST_P(DriverLimitsTest, MemoryAndTasksStopAtTheLimits) {
  const std::string priv = dir_ + "/storage/tmp/" + NewID();
  Outcome within = RunDriver({"alloc", "16"}, priv);
  EXPECT_EQ(within.out, "alloc ok\n");
  EXPECT_EQ(within.oom_kills, 0);

  Outcome past = RunDriver({"alloc", "256"}, priv);
  EXPECT_EQ(past.out, "");
  EXPECT_EQ(past.exit.si_code, CLD_KILLED);
  EXPECT_EQ(past.exit.si_status, SIGKILL);
  EXPECT_GE(past.oom_kills, 1);

  Outcome forks = RunDriver({"fork"}, priv);
  std::map<std::string, std::string> got = Answers(forks.out);
  ASSERT_TRUE(got.contains("forks")) << forks.out;
  int made = std::stoi(got["forks"]);
  EXPECT_LT(made, kPidsLimit);
  EXPECT_GE(made, kPidsLimit / 2);
  EXPECT_NE(got["forks"].find("errno 11"), std::string::npos) << got["forks"];
}

INSTANTIATE_TEST_SUITE_P(Layouts, DriverLimitsTest,
                         ::testing::Values("/sys/fs/cgroup", "/sys/fs/cgroup/unified"),
                         [](const auto& info) {
                           return std::string(info.param) == "/sys/fs/cgroup" ? "Default"
                                                                              : "Unified";
                         });

// Standard error, redirected into a file for the life of the object.
class StderrCapture {
 public:
  StderrCapture() : path_(dir_.path() + "/stderr") {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() { Restore(); }
  // Puts standard error back and returns what was written to it.
  std::string Restore() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
    return testing::ReadFile(path_);
  }

 private:
  testing::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

// Installs from a registry that asks for a password, at debug level and in both log forms, with
// no credentials, wrong ones, a credential helper it cannot use and the right ones. No log line
// and nothing on standard error holds the password, "user:password" or its base64 form.
TEST(CredentialLoggingTest, NoCredentialInAnyLogLine) {
  testing::Registry registry(true);
  testing::TempDir scratch;
  testing::WriteOciLayout(
      scratch.path() + "/img", "v1",
      {testing::MakeLayer({testing::File("manifest.toml", testing::ManifestToml("go"))})}, {"A=1"});
  registry.Push(scratch.path() + "/img", "v1", "quorle/private:v1", true);

  const TransportSettings saved = DefaultTransportSettings();
  DefaultTransportSettings().certs_dir = registry.CertsDir();
  DefaultTransportSettings().docker_config_dir = scratch.path() + "/docker";
  fs::create_directories(scratch.path() + "/docker");
  auto write_config = [&](const std::string& json) {
    std::ofstream(scratch.path() + "/docker/config.json", std::ios::trunc) << json;
  };
  auto auths = [&](const std::string& password) {
    return "{\"auths\": {\"" + registry.Host() + "\": {\"auth\": \"" +
           Base64Encode(registry.Username() + ":" + password) + "\"}}}";
  };
  const std::string wrong = "wrong-" + registry.Password();
  const std::vector<std::string> secrets = {
      registry.Password(),
      Base64Encode(registry.Username() + ":" + registry.Password()),
      Base64Encode(registry.Username() + ":" + wrong),
  };

  std::vector<std::string> lines;
  server::SetProcessWriterForTesting([&](std::string_view line) { lines.emplace_back(line); });
  StderrCapture stderr_capture;
  for (const char* format : {"text", "json"}) {
    ASSERT_FALSE((server::LoggerFactory{.level = "debug", .fields = "", .format = format}.Apply()));
    Storage storage(scratch.path() + "/state-" + format);
    auto image = NewDriverImage("docker://" + registry.Host() + "/quorle/private:v1");
    ASSERT_TRUE(image);

    fs::remove(scratch.path() + "/docker/config.json");
    EXPECT_TRUE(storage.Install(**image, true));  // none configured
    write_config(auths(wrong));
    auto refused = storage.Install(**image, true);
    ASSERT_TRUE(refused);
    for (const auto& s : secrets) EXPECT_EQ(refused.Text().find(s), std::string::npos);
    write_config("{\"credsStore\": \"secretservice\", \"auths\": {}}");
    EXPECT_TRUE(storage.Install(**image, true));
    write_config(auths(registry.Password()));
    auto installed = storage.Install(**image, true);
    EXPECT_FALSE(installed) << installed.Text();
  }
  ASSERT_FALSE((server::LoggerFactory{.level = "info", .fields = "", .format = "text"}.Apply()));
  server::SetProcessWriterForTesting(nullptr);
  const std::string direct = stderr_capture.Restore();
  DefaultTransportSettings() = saved;

  // The capture saw the install at debug level, including the authentication lines.
  size_t debug = 0;
  for (const auto& line : lines) {
    if (line.find("DEBU") != std::string::npos ||
        line.find("\"level\":\"debug\"") != std::string::npos) {
      ++debug;
    }
  }
  EXPECT_GE(debug, 4u);
  bool auth_line = false;
  for (const auto& line : lines) auth_line |= line.find("authentication") != std::string::npos;
  EXPECT_TRUE(auth_line);
  for (const auto& s : secrets) {
    for (const auto& line : lines) EXPECT_EQ(line.find(s), std::string::npos) << line;
    EXPECT_EQ(direct.find(s), std::string::npos) << direct;
  }
}

}  // namespace
}  // namespace quorle::runtime

int main(int argc, char** argv) {
  quorle::runtime::Bootstrap();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
