#include "runtime/container_config.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include "runtime/container_state.h"

namespace quorle::runtime {
namespace {

TEST(ContainerConfigTest, DriverContainerConfiguration) {
  Config c = ContainerConfigFactory("01abc");
  ASSERT_EQ(c.Namespaces.size(), 4u);
  const NamespaceType order[] = {NamespaceType::NEWNS, NamespaceType::NEWUTS, NamespaceType::NEWIPC,
                                 NamespaceType::NEWPID};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(c.Namespaces[i].Type, order[i]);
    EXPECT_EQ(c.Namespaces[i].Path, "");
  }
  EXPECT_EQ(c.Hostname, "01abc");
  EXPECT_FALSE(c.ReadonlyRootfs);
  EXPECT_EQ(c.Cgroups.RelativePath(), "system/quorle");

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
  ASSERT_EQ(c.Mounts.size(), std::size(mounts));
  for (size_t i = 0; i < std::size(mounts); ++i) {
    SCOPED_TRACE(mounts[i].destination);
    EXPECT_EQ(c.Mounts[i].Source, mounts[i].source);
    EXPECT_EQ(c.Mounts[i].Destination, mounts[i].destination);
    EXPECT_EQ(c.Mounts[i].Device, mounts[i].device);
  }

  struct WantDevice {
    const char* path;
    int64_t major, minor;
  };
  const WantDevice devices[] = {{"/dev/null", 1, 3}, {"/dev/zero", 1, 5},    {"/dev/full", 1, 7},
                                {"/dev/tty", 5, 0},  {"/dev/urandom", 1, 9}, {"/dev/random", 1, 8}};
  for (const auto* list : {&c.Devices, &c.Cgroups.AllowedDevices}) {
    ASSERT_EQ(list->size(), std::size(devices));
    for (size_t i = 0; i < std::size(devices); ++i) {
      const Device& d = (*list)[i];
      EXPECT_EQ(d.Path, devices[i].path);
      EXPECT_EQ(d.Type, 'c');
      EXPECT_EQ(d.Major, devices[i].major);
      EXPECT_EQ(d.Minor, devices[i].minor);
      EXPECT_EQ(d.Permissions, "rwm");
      EXPECT_EQ(d.FileMode, 0666u);
      EXPECT_EQ(d.Uid, 0u);
      EXPECT_EQ(d.Gid, 0u);
    }
  }
  EXPECT_EQ(c.MaskedPaths, (std::vector<std::string>{"/proc/kcore", "/sys/firmware"}));
  EXPECT_EQ(c.ReadonlyPaths, (std::vector<std::string>{"/proc/sys", "/proc/sysrq-trigger",
                                                       "/proc/irq", "/proc/bus"}));
  ASSERT_EQ(c.Rlimits.size(), 1u);
  EXPECT_EQ(c.Rlimits[0].Type, RLIMIT_NOFILE);
  EXPECT_EQ(c.Rlimits[0].Soft, 1025u);
  EXPECT_EQ(c.Rlimits[0].Hard, 1025u);

  // Each call gives a record of its own.
  Config other = ContainerConfigFactory("x");
  other.Mounts.push_back({"/a", "/tmp/", "bind", MS_BIND, ""});
  EXPECT_EQ(ContainerConfigFactory("x").Mounts.size(), 6u);
}

TEST(ContainerConfigTest, InitRequestRoundTrip) {
  InitRequest req;
  req.config = ContainerConfigFactory("id1");
  req.config.Rootfs = "/var/lib/quorled/images/x/abc";
  req.config.Mounts.push_back({"/var/lib/quorled/tmp/id1", "/tmp/", "bind", MS_BIND | MS_REC, ""});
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
  EXPECT_EQ(back->config.Mounts.back().Flags, MS_BIND | MS_REC);
  EXPECT_EQ(back->config.Devices[3].Major, 5);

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
      {"joining a namespace", [](Config& c) { c.Namespaces[1].Path = "/proc/1/ns/uts"; },
       "namespace path is not supported: /proc/1/ns/uts"},
      {"user namespace",
       [](Config& c) {
         c.Namespaces.push_back({NamespaceType::NEWUSER, ""});
       },
       "namespace is not supported: NEWUSER"},
      {"no mount namespace", [](Config& c) { c.Namespaces.erase(c.Namespaces.begin()); },
       "a container without is not supported: NEWNS"},
      {"relative root", [](Config& c) { c.Rootfs = "images/x"; },
       "root file system path is not supported: images/x"},
      {"relative mount destination",
       [](Config& c) {
         c.Mounts.push_back({"/a", "tmp", "bind", MS_BIND, ""});
       },
       "mount destination is not supported: tmp"},
      {"device type", [](Config& c) { c.Devices[0].Type = 'p'; },
       "device type is not supported: /dev/null"},
  };
  for (const auto& tc : cases) {
    Config c = ContainerConfigFactory("id");
    c.Rootfs = "/root";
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
