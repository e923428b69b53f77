// What a driver must not be able to do, tried for real: as root, from inside a container built the
// way the daemon builds a driver's (ContainerConfigFactory and the private directory bound at
// /tmp/), by a static probe program that attempts each escape and reports how the kernel answered.
// And what the install path must never do: write a registry credential into any log line.
//
// Tampered layers and unverified registry certificates stopping an install are shown by the
// registry tests (HostileOrMissingImagesFailClearly).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/build_paths.h"
#include "base/unique_fd.h"
#include "runtime/bootstrap.h"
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

class DriverConfinementTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/quorle-security-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    rootfs_ = dir_ + "/images/probe/" + std::string(64, 'a');
    fs::create_directories(rootfs_ + "/opt/driver/bin");
    fs::create_directories(rootfs_ + "/etc");
    fs::copy_file(build::kSecurityProbe, rootfs_ + "/opt/driver/bin/driver");
    fs::permissions(rootfs_ + "/opt/driver/bin/driver", fs::perms(0755));
    // A set-user-ID copy: executing it must not hand out capabilities either.
    fs::copy_file(build::kSecurityProbe, rootfs_ + "/opt/driver/bin/suid");
    ASSERT_EQ(chown((rootfs_ + "/opt/driver/bin/suid").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod((rootfs_ + "/opt/driver/bin/suid").c_str(), 04755), 0);
    utils::ImageConfig image;
    image.architecture = "amd64";
    image.os = "linux";
    ASSERT_FALSE(utils::WriteImageConfig(image, rootfs_ + ".json"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    rt_ = NewRuntime(dir_ + "/storage");
    ASSERT_FALSE(rt_.Init());
  }

  // Runs the probe with `args` in a driver's container whose private directory is `priv`, and
  // returns its standard output.
  std::string RunDriver(std::vector<std::string> args, const std::string& priv) {
    fs::create_directories(priv);
    chmod(priv.c_str(), 0700);
    // The configuration the daemon gives every driver instance.
    ConfigFactory factory = [priv](const std::string& id) {
      Config config = ContainerConfigFactory(id);
      config.mounts.push_back(Mount{.source = priv,
                                    .destination = "/tmp/",
                                    .device = "bind",
                                    .flags = MS_BIND | MS_REC | MS_NOSUID,
                                    .data = ""});
      return config;
    };
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    base::UniqueFd r(p[0]), w(p[1]);
    Process process;
    process.args = {"/opt/driver/bin/driver"};
    process.args.insert(process.args.end(), args.begin(), args.end());
    process.stdout_fd = w.get();
    auto c = rt_.ContainerFromRoot(NewID(), rootfs_, process, factory);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return "";
    auto err = (*c)->Run();
    EXPECT_FALSE(err) << err.Text();
    w.Reset();
    std::string out = ReadAllFrom(r.get());
    (*c)->Destroy();
    return out;
  }

  static inline std::string dir_;
  static inline std::string rootfs_;
  Runtime rt_;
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
  std::map<std::string, std::string> got;
  std::string out = RunDriver({"attack", name}, priv);
  RecordProperty("probe", out);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto space = line.find(' ');
    got[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }

  // Attempt -> the kernel's answer (EPERM 1, EROFS 30), or what the probe measured.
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
      // Device nodes.
      {"mknod-char", "errno 1"},
      {"mknod-block", "errno 1"},
      {"mknod-char-root", "errno 1"},
      // Capabilities.
      {"capset", "errno 1"},
      {"ambient-raise", "errno 1"},
      // /proc/sys stays read-only, and no new proc can be mounted writable.
      {"remount-proc-sys", "errno 1"},
      {"umount-proc-sys", "errno 1"},
      {"mount-proc", "errno 1"},
      {"write-proc-sys", "errno 30"},
      // Its private directory is writable: the attempts above were made by a working probe.
      {"create-private", "ok"},
  };
  for (const auto& [attempt, want] : refused) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(got.contains(attempt)) << out;
    EXPECT_EQ(got[attempt], want);
  }
  // /proc/kcore reads as nothing (masked by /dev/null) or cannot be opened.
  EXPECT_TRUE(got["kcore-bytes"] == "0" || got["kcore-bytes"].starts_with("errno "))
      << got["kcore-bytes"];
  // A user namespace of its own, where the kernel allows one, gives capabilities over nothing the
  // host owns: the inherited mounts stay locked, devices cannot be made.
  if (got["userns"] == "ok") {
    for (const char* attempt : {"userns-remount-proc-sys", "userns-umount-proc-sys",
                                "userns-mknod-char", "userns-write-proc-sys"}) {
      EXPECT_TRUE(got[attempt].starts_with("errno ")) << attempt << ": " << got[attempt];
    }
  }

  // On the host, the files it tried to make exist only in its private directory and its root.
  EXPECT_TRUE(fs::exists(priv + "/" + name));
  for (const fs::path& p : Walk(dir_, {rootfs_, priv})) {
    EXPECT_NE(p.filename(), name) << p;
  }
  for (const char* top : {"/", "/tmp", "/etc", "/root"}) {
    EXPECT_FALSE(fs::exists(fs::path(top) / name)) << top;
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(rootfs_, ec)) {
    if (e.path().filename() == name) fs::remove(e.path(), ec);
  }
}

TEST_F(DriverConfinementTest, SetUserIdProgramsGainNoCapability) {
  const std::string priv = dir_ + "/storage/tmp/" + NewID();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"caps"},
        std::vector<std::string>{"exec", "/opt/driver/bin/suid", "caps"}}) {
    SCOPED_TRACE(args.front());
    std::string out = RunDriver(args, priv);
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
