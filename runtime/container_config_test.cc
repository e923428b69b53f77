#include "runtime/container_config.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include "runtime/container_state.h"

namespace quorle::runtime {
namespace {

TEST(ContainerConfigTest, DriverContainerConfiguration) {
  Config c = ContainerConfigFactory("01abc");
  ASSERT_EQ(c.namespaces.size(), 4u);
  const NamespaceType order[] = {NamespaceType::NEWNS, NamespaceType::NEWUTS, NamespaceType::NEWIPC,
                                 NamespaceType::NEWPID};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(c.namespaces[i].type, order[i]);
    EXPECT_EQ(c.namespaces[i].path, "");
  }
  EXPECT_EQ(c.hostname, "01abc");
  EXPECT_FALSE(c.readonly_rootfs);
  EXPECT_EQ(c.cgroups.RelativePath(), "system/quorle");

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
  EXPECT_EQ(c.rlimits[0].soft, 1025u);
  EXPECT_EQ(c.rlimits[0].hard, 1025u);

  // Each call gives a record of its own.
  Config other = ContainerConfigFactory("x");
  other.mounts.push_back({"/a", "/tmp/", "bind", MS_BIND, ""});
  EXPECT_EQ(ContainerConfigFactory("x").mounts.size(), 6u);
}

TEST(ContainerConfigTest, InitRequestRoundTrip) {
  InitRequest req;
  req.config = ContainerConfigFactory("id1");
  req.config.rootfs = "/var/lib/quorled/images/x/abc";
  req.config.mounts.push_back({"/var/lib/quorled/tmp/id1", "/tmp/", "bind", MS_BIND | MS_REC, ""});
  req.args = {"/opt/driver/bin/driver", "--network", "unix"};
  req.env = {"PATH=/usr/bin", "A=1", "PATH=/bin"};
  req.user = "1000:1000";
  req.additional_groups = {"5"};
  req.cwd = "/opt";
  req.no_new_privileges = true;
  req.rlimits = {{RLIMIT_NOFILE, 10, 5}};
  auto back = DecodeInitRequest(nlohmann::json::parse(EncodeInitRequest(req).dump()));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(EncodeInitRequest(*back), EncodeInitRequest(req));
  EXPECT_EQ(back->env, req.env);
  EXPECT_EQ(back->config.mounts.back().flags, MS_BIND | MS_REC);
  EXPECT_EQ(back->config.devices[3].major, 5);

  auto bad = DecodeInitRequest(nlohmann::json::parse(R"({"config": {}})"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("bad init request: ")) << bad.error().Text();
}

TEST(ContainerConfigTest, ValidateRefusesWhatIsNotImplemented) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"driver configuration", [](Config&) {}, ""},
      {"joining a namespace", [](Config& c) { c.namespaces[1].path = "/proc/1/ns/uts"; },
       "namespace path is not supported: /proc/1/ns/uts"},
      {"user namespace",
       [](Config& c) {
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
  };
  for (const auto& tc : cases) {
    Config c = ContainerConfigFactory("id");
    c.rootfs = "/root";
    tc.change(c);
    auto err = ValidateConfig(c);
    EXPECT_EQ(err ? err.Text() : "", tc.want) << tc.name;
  }
}

TEST(ContainerStateTest, IDsThatNameADirectoryAndAHost) {
  struct Case {
    std::string id;
    bool ok;
  };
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
    EXPECT_EQ(!ValidateContainerID(c.id), c.ok) << c.id;
  }
}

}  // namespace
}  // namespace quorle::runtime
