/*
 * Builds the configuration a driver container starts from, checks a configuration against what the
 * runtime implements, and carries the request for a container's init through JSON and back. A
 * record from ContainerConfigFactory is incomplete until its holder sets the root path;
 * ValidateConfig then judges it, and EncodeInitRequest and DecodeInitRequest move it with the
 * process's arguments. Encoder and decoder must agree on key names and on the namespace table, so
 * a field added to one side needs the other. Apart from constant tables nothing is shared between
 * calls.
 */
#include "runtime/container_config.h"

#include <sched.h>
#include <sys/resource.h>

#include <string_view>

namespace quorle::runtime {
namespace {

// For mounts that need no set-uid programs, device nodes or executables. /dev and /dev/pts can't
// use it: MS_NODEV would make the device nodes there impossible to open.
constexpr unsigned long kNoSuidNoDevNoExec = MS_NOSUID | MS_NODEV | MS_NOEXEC;

inline const errors::Kind ErrBadInitRequest = errors::NewKind("bad init request");
// Filled in order with what was asked for and its value: "namespace path" and "/proc/1/ns/uts"
// give "namespace path is not supported: /proc/1/ns/uts".
inline const errors::Kind ErrUnsupportedConfig = errors::NewKind("%s is not supported: %s");

// One list serves both as the nodes to create and as the cgroup's allow-list. They have to agree,
// since a node the cgroup does not allow exists but can't be opened. The number pairs are the
// kernel's fixed ones for these devices.
std::vector<Device> DriverDevices() {
  auto dev = [](std::string path, int64_t major, int64_t minor) {
    Device d;
    d.type = 'c';
    d.path = std::move(path);
    d.major = major;
    d.minor = minor;
    d.permissions = "rwm";
    d.file_mode = 0666;
    return d;
  };
  return {dev("/dev/null", 1, 3), dev("/dev/zero", 1, 5),    dev("/dev/full", 1, 7),
          dev("/dev/tty", 5, 0),  dev("/dev/urandom", 1, 9), dev("/dev/random", 1, 8)};
}

// Indexed by the value of NamespaceType, so the order must be that of the enum: NEWNS is 0,
// NEWCGROUP is 6. A type inserted in the enum alone would shift the names after it.
constexpr std::string_view kNamespaceNames[] = {"NEWNS",  "NEWUTS",  "NEWIPC",   "NEWPID",
                                                "NEWNET", "NEWUSER", "NEWCGROUP"};

// The type goes out as a one-letter string, because the JSON library stores a plain char as a
// number: 'c' would become 99.
nlohmann::json EncodeDevice(const Device& d) {
  return {{"type", std::string(1, d.type)},
          {"path", d.path},
          {"major", d.major},
          {"minor", d.minor},
          {"perm", d.permissions},
          {"mode", d.file_mode},
          {"uid", d.uid},
          {"gid", d.gid}};
}

// A missing key or a wrong type throws, and DecodeInitRequest turns that into its error. An empty
// type string counts as 'c'; of a longer one the first letter is taken.
Device DecodeDevice(const nlohmann::json& j) {
  Device d;
  std::string type = j.at("type").get<std::string>();
  d.type = type.empty() ? 'c' : type[0];
  d.path = j.at("path").get<std::string>();
  d.major = j.at("major").get<int64_t>();
  d.minor = j.at("minor").get<int64_t>();
  d.permissions = j.at("perm").get<std::string>();
  d.file_mode = j.at("mode").get<uint32_t>();
  d.uid = j.at("uid").get<uint32_t>();
  d.gid = j.at("gid").get<uint32_t>();
  return d;
}

// Used for the configuration's limits and for the process's own, which travel as two separate
// lists.
nlohmann::json EncodeRlimits(const std::vector<Rlimit>& limits) {
  auto out = nlohmann::json::array();
  for (const auto& r : limits)
    out.push_back({{"type", r.type}, {"hard", r.hard}, {"soft", r.soft}});
  return out;
}

nlohmann::json EncodeSyscallRules(const std::vector<SyscallRule>& rules) {
  auto out = nlohmann::json::array();
  for (const auto& r : rules) {
    out.push_back({{"name", r.name}, {"errno", r.errno_value}, {"arg0_mask", r.arg0_mask}});
  }
  return out;
}

// The values fill SyscallRule by position, so their order here has to follow the order of its
// fields.
std::vector<SyscallRule> DecodeSyscallRules(const nlohmann::json& j) {
  std::vector<SyscallRule> out;
  for (const auto& r : j) {
    out.push_back({r.at("name").get<std::string>(), r.at("errno").get<int>(),
                   r.at("arg0_mask").get<uint64_t>()});
  }
  return out;
}

// Filled by position as well, hard before soft. Both have the same type, so swapping them would
// compile and quietly exchange the limits.
std::vector<Rlimit> DecodeRlimits(const nlohmann::json& j) {
  std::vector<Rlimit> out;
  for (const auto& r : j) {
    out.push_back(
        {r.at("type").get<int>(), r.at("hard").get<uint64_t>(), r.at("soft").get<uint64_t>()});
  }
  return out;
}

}  // namespace

// An explicit path wins over parent and name. Otherwise "system" and "quorle" give
// "system/quorle", and a cgroup without a parent is its bare name, so that no leading slash
// appears.
std::string Cgroup::RelativePath() const {
  if (!path.empty()) return path;
  if (parent.empty()) return name;
  return parent + "/" + name;
}

// Leaves `rootfs` empty, and ValidateConfig refuses the record until the caller has set it. The ID
// becomes only the host name; the cgroup named here is the same for all driver containers.
Config ContainerConfigFactory(const std::string& id) {
  Config c;
  c.namespaces = {{NamespaceType::NEWNS, ""},
                  {NamespaceType::NEWUTS, ""},
                  {NamespaceType::NEWIPC, ""},
                  {NamespaceType::NEWPID, ""},
                  {NamespaceType::NEWNET, ""}};
  c.hostname = id;
  c.readonly_rootfs = true;
  c.cgroups.name = "quorle";
  c.cgroups.parent = "system";
  c.cgroups.allowed_devices = DriverDevices();
  c.cgroups.memory_limit = DefaultDriverMemory;
  c.cgroups.pids_limit = DefaultDriverPids;
  c.devices = DriverDevices();
  c.masked_paths = {"/proc/kcore", "/sys/firmware"};
  c.readonly_paths = {"/proc/sys", "/proc/sysrq-trigger", "/proc/irq", "/proc/bus"};
  // The order counts: the tmpfs on /dev comes before /dev/pts and /dev/mqueue, which it would
  // otherwise hide. /dev stays writable because nodes and mount points are made in it. For the
  // bind of /etc/localtime, Linux ignores MS_RDONLY on the first mount call and honours it only on
  // a remount.
  c.mounts = {
      {"proc", "/proc", "proc", kNoSuidNoDevNoExec, ""},
      {"tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_STRICTATIME, "mode=755"},
      {"devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
       "newinstance,ptmxmode=0666,mode=0620,gid=5"},
      {"mqueue", "/dev/mqueue", "mqueue", kNoSuidNoDevNoExec, ""},
      {"sysfs", "/sys", "sysfs", MS_RDONLY | kNoSuidNoDevNoExec, ""},
      {"/etc/localtime", "/etc/localtime", "bind", MS_BIND | MS_RDONLY, ""},
  };
  c.rlimits = {{RLIMIT_NOFILE, 1025, 1025}};
  c.syscall_rules = DriverSyscallRules();
  return c;
}

// /dev/pts and /dev/mqueue are not listed, since they lie on the tmpfs mounted over /dev and
// directories in the image would be hidden. The list is built on the first call and lives until
// the program ends, so the reference stays valid.
const std::vector<std::string>& DriverMountPoints() {
  // The mounts' destinations, the device nodes' directory, and the driver instance's private
  // directory.
  static const std::vector<std::string> points = {"/proc/", "/dev/", "/sys/", "/tmp/",
                                                  "/etc/localtime"};
  return points;
}

// With no default case, a compiler can warn when a new type is not handled. The final 0 is reached
// only by a value outside the enum and adds nothing when flags are combined.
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

// Stops at the first problem, in the order namespaces, root, mounts, devices, limits. Mount flags,
// device permissions and the process limits are not looked at.
errors::Error ValidateConfig(const Config& config) {
  bool mount_ns = false;
  for (const auto& ns : config.namespaces) {
    // Tested before the type, so a user namespace that also has a path is reported for its path.
    if (!ns.path.empty()) return ErrUnsupportedConfig.New("namespace path", ns.path);
    if (ns.type == NamespaceType::NEWUSER) {
      return ErrUnsupportedConfig.New("namespace", "NEWUSER");
    }
    if (ns.type == NamespaceType::NEWNS) mount_ns = true;
  }
  // Without a mount namespace of its own, the container's mounts and its change of root would take
  // place in the host's.
  if (!mount_ns) return ErrUnsupportedConfig.New("a container without", "NEWNS");
  if (config.rootfs.empty() || config.rootfs[0] != '/') {
    return ErrUnsupportedConfig.New("root file system path", config.rootfs);
  }
  for (const auto& m : config.mounts) {
    if (m.destination.empty() || m.destination[0] != '/') {
      return ErrUnsupportedConfig.New("mount destination", m.destination);
    }
  }
  for (const auto& d : config.devices) {
    if (d.type != 'c' && d.type != 'b') return ErrUnsupportedConfig.New("device type", d.path);
    if (d.path.empty() || d.path[0] != '/') return ErrUnsupportedConfig.New("device path", d.path);
  }
  // The path is not checked here: a cgroup device rule goes by type, major and minor, and the path
  // only serves the message.
  for (const auto& d : config.cgroups.allowed_devices) {
    if (d.type != 'c' && d.type != 'b') return ErrUnsupportedConfig.New("device type", d.path);
  }
  if (config.cgroups.memory_limit < 0) {
    return ErrUnsupportedConfig.New("memory limit", std::to_string(config.cgroups.memory_limit));
  }
  if (config.cgroups.pids_limit < 0) {
    return ErrUnsupportedConfig.New("pids limit", std::to_string(config.cgroups.pids_limit));
  }
  return {};
}

// Each namespace type is written by name, not by number, so the JSON does not depend on the values
// of the enum.
nlohmann::json EncodeInitRequest(const InitRequest& req) {
  const Config& c = req.config;
  auto ns = nlohmann::json::array();
  for (const auto& n : c.namespaces) {
    ns.push_back({{"type", kNamespaceNames[static_cast<int>(n.type)]}, {"path", n.path}});
  }
  auto mounts = nlohmann::json::array();
  for (const auto& m : c.mounts) {
    mounts.push_back({{"source", m.source},
                      {"destination", m.destination},
                      {"device", m.device},
                      {"flags", m.flags},
                      {"data", m.data}});
  }
  auto devices = nlohmann::json::array();
  for (const auto& d : c.devices) devices.push_back(EncodeDevice(d));
  // The cgroup settings are not written, so a decoded request holds the defaults there: no limits
  // and no allowed devices.
  nlohmann::json config = {{"namespaces", ns},
                           {"hostname", c.hostname},
                           {"rootfs", c.rootfs},
                           {"readonly_rootfs", c.readonly_rootfs},
                           {"devices", devices},
                           {"masked_paths", c.masked_paths},
                           {"readonly_paths", c.readonly_paths},
                           {"mounts", mounts},
                           {"rlimits", EncodeRlimits(c.rlimits)},
                           {"syscall_rules", EncodeSyscallRules(c.syscall_rules)}};
  return {{"config", config},
          {"args", req.args},
          {"env", req.env},
          {"user", req.user},
          {"additional_groups", req.additional_groups},
          {"cwd", req.cwd},
          {"no_new_privileges", req.no_new_privileges},
          {"rlimits", EncodeRlimits(req.rlimits)}};
}

// Checks the form, not the meaning: a missing key or wrong type fails, unknown keys are ignored,
// and whether the configuration can be carried out is left to ValidateConfig. On failure the
// partly filled request is dropped.
errors::Result<InitRequest> DecodeInitRequest(const nlohmann::json& doc) {
  try {
    InitRequest req;
    const auto& c = doc.at("config");
    for (const auto& n : c.at("namespaces")) {
      std::string name = n.at("type").get<std::string>();
      bool known = false;
      // Turns the name back into the enum through its index: "NEWPID" is found at 3, which is
      // NamespaceType::NEWPID. The names differ, so at most one matches.
      for (size_t i = 0; i < std::size(kNamespaceNames); ++i) {
        if (kNamespaceNames[i] == name) {
          req.config.namespaces.push_back(
              {static_cast<NamespaceType>(i), n.at("path").get<std::string>()});
          known = true;
        }
      }
      if (!known) return errors::Fail(ErrBadInitRequest.New());
    }
    req.config.hostname = c.at("hostname").get<std::string>();
    req.config.rootfs = c.at("rootfs").get<std::string>();
    req.config.readonly_rootfs = c.at("readonly_rootfs").get<bool>();
    for (const auto& d : c.at("devices")) req.config.devices.push_back(DecodeDevice(d));
    req.config.masked_paths = c.at("masked_paths").get<std::vector<std::string>>();
    req.config.readonly_paths = c.at("readonly_paths").get<std::vector<std::string>>();
    for (const auto& m : c.at("mounts")) {
      // Filled by position in the order of Mount's fields. Source, destination and device are all
      // strings, so the compiler would not notice two of them exchanged.
      req.config.mounts.push_back(
          {m.at("source").get<std::string>(), m.at("destination").get<std::string>(),
           m.at("device").get<std::string>(), m.at("flags").get<unsigned long>(),
           m.at("data").get<std::string>()});
    }
    req.config.rlimits = DecodeRlimits(c.at("rlimits"));
    req.config.syscall_rules = DecodeSyscallRules(c.at("syscall_rules"));
    req.args = doc.at("args").get<std::vector<std::string>>();
    req.env = doc.at("env").get<std::vector<std::string>>();
    req.user = doc.at("user").get<std::string>();
    req.additional_groups = doc.at("additional_groups").get<std::vector<std::string>>();
    req.cwd = doc.at("cwd").get<std::string>();
    req.no_new_privileges = doc.at("no_new_privileges").get<bool>();
    req.rlimits = DecodeRlimits(doc.at("rlimits"));
    return req;
  } catch (const nlohmann::json::exception& e) {
    // Keeps the library's message behind the kind's own text, giving "bad init request: ..." with
    // the key or type at fault. An unknown namespace name above gets the bare text.
    return errors::Fail(ErrBadInitRequest.Wrap(errors::Error::Plain(e.what())));
  }
}

}  // namespace quorle::runtime
