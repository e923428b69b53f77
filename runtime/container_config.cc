#include "runtime/container_config.h"

#include <sched.h>
#include <sys/resource.h>

#include <string_view>

namespace quorle::runtime {
namespace {

constexpr unsigned long kNoSuidNoDevNoExec = MS_NOSUID | MS_NODEV | MS_NOEXEC;

inline const errors::Kind ErrBadInitRequest = errors::NewKind("bad init request");
inline const errors::Kind ErrUnsupportedConfig = errors::NewKind("%s is not supported: %s");

std::vector<Device> DriverDevices() {
  auto dev = [](std::string path, int64_t major, int64_t minor) {
    Device d;
    d.Type = 'c';
    d.Path = std::move(path);
    d.Major = major;
    d.Minor = minor;
    d.Permissions = "rwm";
    d.FileMode = 0666;
    return d;
  };
  return {dev("/dev/null", 1, 3), dev("/dev/zero", 1, 5),    dev("/dev/full", 1, 7),
          dev("/dev/tty", 5, 0),  dev("/dev/urandom", 1, 9), dev("/dev/random", 1, 8)};
}

constexpr std::string_view kNamespaceNames[] = {"NEWNS",  "NEWUTS",  "NEWIPC",   "NEWPID",
                                                "NEWNET", "NEWUSER", "NEWCGROUP"};

nlohmann::json EncodeDevice(const Device& d) {
  return {{"type", std::string(1, d.Type)},
          {"path", d.Path},
          {"major", d.Major},
          {"minor", d.Minor},
          {"perm", d.Permissions},
          {"mode", d.FileMode},
          {"uid", d.Uid},
          {"gid", d.Gid}};
}

Device DecodeDevice(const nlohmann::json& j) {
  Device d;
  std::string type = j.at("type").get<std::string>();
  d.Type = type.empty() ? 'c' : type[0];
  d.Path = j.at("path").get<std::string>();
  d.Major = j.at("major").get<int64_t>();
  d.Minor = j.at("minor").get<int64_t>();
  d.Permissions = j.at("perm").get<std::string>();
  d.FileMode = j.at("mode").get<uint32_t>();
  d.Uid = j.at("uid").get<uint32_t>();
  d.Gid = j.at("gid").get<uint32_t>();
  return d;
}

nlohmann::json EncodeRlimits(const std::vector<Rlimit>& limits) {
  auto out = nlohmann::json::array();
  for (const auto& r : limits)
    out.push_back({{"type", r.Type}, {"hard", r.Hard}, {"soft", r.Soft}});
  return out;
}

std::vector<Rlimit> DecodeRlimits(const nlohmann::json& j) {
  std::vector<Rlimit> out;
  for (const auto& r : j) {
    out.push_back(
        {r.at("type").get<int>(), r.at("hard").get<uint64_t>(), r.at("soft").get<uint64_t>()});
  }
  return out;
}

}  // namespace

std::string Cgroup::RelativePath() const {
  if (!Path.empty()) return Path;
  if (Parent.empty()) return Name;
  return Parent + "/" + Name;
}

Config ContainerConfigFactory(const std::string& id) {
  Config c;
  c.Namespaces = {{NamespaceType::NEWNS, ""},
                  {NamespaceType::NEWUTS, ""},
                  {NamespaceType::NEWIPC, ""},
                  {NamespaceType::NEWPID, ""}};
  c.Hostname = id;
  c.ReadonlyRootfs = false;
  c.Cgroups.Name = "quorle";
  c.Cgroups.Parent = "system";
  c.Cgroups.AllowedDevices = DriverDevices();
  c.Devices = DriverDevices();
  c.MaskedPaths = {"/proc/kcore", "/sys/firmware"};
  c.ReadonlyPaths = {"/proc/sys", "/proc/sysrq-trigger", "/proc/irq", "/proc/bus"};
  c.Mounts = {
      {"proc", "/proc", "proc", kNoSuidNoDevNoExec, ""},
      {"tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_STRICTATIME, "mode=755"},
      {"devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
       "newinstance,ptmxmode=0666,mode=0620,gid=5"},
      {"mqueue", "/dev/mqueue", "mqueue", kNoSuidNoDevNoExec, ""},
      {"sysfs", "/sys", "sysfs", MS_RDONLY | kNoSuidNoDevNoExec, ""},
      {"/etc/localtime", "/etc/localtime", "bind", MS_BIND | MS_RDONLY, ""},
  };
  c.Rlimits = {{RLIMIT_NOFILE, 1025, 1025}};
  return c;
}

int CloneFlag(NamespaceType type) {
  switch (type) {
    case NamespaceType::NEWNS:
      return CLONE_NEWNS;
    case NamespaceType::NEWUTS:
      return CLONE_NEWUTS;
    case NamespaceType::NEWIPC:
      return CLONE_NEWIPC;
    case NamespaceType::NEWPID:
      return CLONE_NEWPID;
    case NamespaceType::NEWNET:
      return CLONE_NEWNET;
    case NamespaceType::NEWUSER:
      return CLONE_NEWUSER;
    case NamespaceType::NEWCGROUP:
      return CLONE_NEWCGROUP;
  }
  return 0;
}

errors::Error ValidateConfig(const Config& config) {
  bool mountNS = false;
  for (const auto& ns : config.Namespaces) {
    if (!ns.Path.empty()) return ErrUnsupportedConfig.New("namespace path", ns.Path);
    if (ns.Type == NamespaceType::NEWUSER) {
      return ErrUnsupportedConfig.New("namespace", "NEWUSER");
    }
    if (ns.Type == NamespaceType::NEWNS) mountNS = true;
  }
  if (!mountNS) return ErrUnsupportedConfig.New("a container without", "NEWNS");
  if (config.Rootfs.empty() || config.Rootfs[0] != '/') {
    return ErrUnsupportedConfig.New("root file system path", config.Rootfs);
  }
  for (const auto& m : config.Mounts) {
    if (m.Destination.empty() || m.Destination[0] != '/') {
      return ErrUnsupportedConfig.New("mount destination", m.Destination);
    }
  }
  for (const auto& d : config.Devices) {
    if (d.Type != 'c' && d.Type != 'b') return ErrUnsupportedConfig.New("device type", d.Path);
    if (d.Path.empty() || d.Path[0] != '/') return ErrUnsupportedConfig.New("device path", d.Path);
  }
  for (const auto& d : config.Cgroups.AllowedDevices) {
    if (d.Type != 'c' && d.Type != 'b') return ErrUnsupportedConfig.New("device type", d.Path);
  }
  return {};
}

nlohmann::json EncodeInitRequest(const InitRequest& req) {
  const Config& c = req.config;
  auto ns = nlohmann::json::array();
  for (const auto& n : c.Namespaces) {
    ns.push_back({{"type", kNamespaceNames[static_cast<int>(n.Type)]}, {"path", n.Path}});
  }
  auto mounts = nlohmann::json::array();
  for (const auto& m : c.Mounts) {
    mounts.push_back({{"source", m.Source},
                      {"destination", m.Destination},
                      {"device", m.Device},
                      {"flags", m.Flags},
                      {"data", m.Data}});
  }
  auto devices = nlohmann::json::array();
  for (const auto& d : c.Devices) devices.push_back(EncodeDevice(d));
  nlohmann::json config = {{"namespaces", ns},
                           {"hostname", c.Hostname},
                           {"rootfs", c.Rootfs},
                           {"readonly_rootfs", c.ReadonlyRootfs},
                           {"devices", devices},
                           {"masked_paths", c.MaskedPaths},
                           {"readonly_paths", c.ReadonlyPaths},
                           {"mounts", mounts},
                           {"rlimits", EncodeRlimits(c.Rlimits)}};
  return {{"config", config},
          {"args", req.args},
          {"env", req.env},
          {"user", req.user},
          {"additional_groups", req.additional_groups},
          {"cwd", req.cwd},
          {"no_new_privileges", req.no_new_privileges},
          {"rlimits", EncodeRlimits(req.rlimits)}};
}

errors::Result<InitRequest> DecodeInitRequest(const nlohmann::json& doc) {
  try {
    InitRequest req;
    const auto& c = doc.at("config");
    for (const auto& n : c.at("namespaces")) {
      std::string name = n.at("type").get<std::string>();
      bool known = false;
      for (size_t i = 0; i < std::size(kNamespaceNames); ++i) {
        if (kNamespaceNames[i] == name) {
          req.config.Namespaces.push_back(
              {static_cast<NamespaceType>(i), n.at("path").get<std::string>()});
          known = true;
        }
      }
      if (!known) return errors::Fail(ErrBadInitRequest.New());
    }
    req.config.Hostname = c.at("hostname").get<std::string>();
    req.config.Rootfs = c.at("rootfs").get<std::string>();
    req.config.ReadonlyRootfs = c.at("readonly_rootfs").get<bool>();
    for (const auto& d : c.at("devices")) req.config.Devices.push_back(DecodeDevice(d));
    req.config.MaskedPaths = c.at("masked_paths").get<std::vector<std::string>>();
    req.config.ReadonlyPaths = c.at("readonly_paths").get<std::vector<std::string>>();
    for (const auto& m : c.at("mounts")) {
      req.config.Mounts.push_back(
          {m.at("source").get<std::string>(), m.at("destination").get<std::string>(),
           m.at("device").get<std::string>(), m.at("flags").get<unsigned long>(),
           m.at("data").get<std::string>()});
    }
    req.config.Rlimits = DecodeRlimits(c.at("rlimits"));
    req.args = doc.at("args").get<std::vector<std::string>>();
    req.env = doc.at("env").get<std::vector<std::string>>();
    req.user = doc.at("user").get<std::string>();
    req.additional_groups = doc.at("additional_groups").get<std::vector<std::string>>();
    req.cwd = doc.at("cwd").get<std::string>();
    req.no_new_privileges = doc.at("no_new_privileges").get<bool>();
    req.rlimits = DecodeRlimits(doc.at("rlimits"));
    return req;
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(ErrBadInitRequest.Wrap(errors::Error::Plain(e.what())));
  }
}

}  // namespace quorle::runtime
