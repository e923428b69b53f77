/*
 * Builds, starts, queries and ends one containerised driver. New prepares the process arguments, a
 * private host directory and a mount that shows it to the driver. Start then runs the container,
 * dials the socket through the host side of that directory and makes a version call to prove that
 * the driver answers. The client exists once dialling has succeeded, so Service returns null
 * before that. Status, State, Stop, Kill and Explain ask the container, not the connection.
 */
#include "daemon/instance.h"

#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/format/format.h"
#include "runtime/ulid.h"
#include "sdk/protocol/protocol.h"
#include "sdk/rpc/dial.h"

namespace quorle::daemon {
namespace {

constexpr const char* kDriverPath = "/opt/driver/bin/driver";
constexpr auto kDialTimeout = std::chrono::milliseconds(5000);

// JSON text of a string, with <, > and & escaped as \u003c, \u003e and \u0026.
std::string JsonString(const std::string& s) {
  std::string out;
  // The replace handler puts U+FFFD where the bytes are not valid UTF-8; dump's default handler
  // would throw on such a string.
  for (char c : nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string LogFields(const std::string& id, const std::string& language) {
  return "{\"id\":" + JsonString(id) + ",\"language\":" + JsonString(language) + "}";
}

std::vector<std::string> DriverArguments(const InstanceOptions& options,
                                         const std::string& log_fields) {
  // The first element is the executable's own path. The socket path is the one seen inside the
  // container and must name the same file that Dial reaches as tmp_ + "/rpc.sock".
  return {kDriverPath,    "--log-level", options.log_level, "--log-format", options.log_format,
          "--log-fields", log_fields,    "--network",       "unix",         "--address",
          "/tmp/rpc.sock"};
}

errors::Result<std::shared_ptr<DriverInstance>> DriverInstance::New(
    runtime::Runtime& runtime, std::string language,
    std::shared_ptr<const runtime::DriverImage> image, InstanceOptions options) {
  // One lower-case id names the container, the private directory and the driver's log field, so
  // the three can be matched.
  std::string id = runtime::NewULID().String();
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });

  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<DriverInstance> instance(new DriverInstance());
  instance->image_ = std::move(image);
  instance->options_ = options;
  instance->process_.args = DriverArguments(options, LogFields(id, language));
  instance->process_.stdout_fd = STDOUT_FILENO;
  instance->process_.stderr_fd = STDERR_FILENO;
  instance->process_.no_new_privileges = true;
  instance->tmp_ = runtime.root + "/tmp/" + id;

  // Copied into the factory by value, so that the factory refers neither to this frame nor to the
  // instance.
  const std::string tmp = instance->tmp_;
  runtime::ConfigFactory base = runtime.container_config_factory
                                    ? runtime.container_config_factory
                                    : runtime::ConfigFactory(runtime::ContainerConfigFactory);
  runtime::ConfigFactory factory = [tmp, base](const std::string& cid) {
    runtime::Config config = base(cid);
    // Appended to whatever mounts the base configuration has, which stay as they are.
    config.mounts.push_back(runtime::Mount{.source = tmp,
                                           .destination = "/tmp/",
                                           .device = "bind",
                                           .flags = MS_BIND | MS_REC | MS_NOSUID,
                                           .data = ""});
    return config;
  };
  // The private directory is made before the container mounts it; only root may enter it.
  std::error_code ec;
  // Makes {root}/tmp as well when it is not there yet; a directory that already exists is no
  // error.
  std::filesystem::create_directories(tmp, ec);
  if (ec) {
    return errors::Fail(errors::Error::Errno(ec.value(), "mkdir " + tmp));
  }
  chmod(tmp.c_str(), 0700);
  auto container = runtime.Container(id, *instance->image_, instance->process_, factory);
  if (!container) {
    // Passing ec keeps a failed removal from throwing, and the caller still gets the runtime's
    // error.
    std::filesystem::remove_all(tmp, ec);
    return errors::Fail(container.error());
  }
  instance->container_ = std::move(*container);
  return instance;
}

DriverInstance::~DriverInstance() {
  // Both resets are explicit because members are destroyed after this body, which would leave the
  // connection open while its directory is removed. The client goes before the channel it was made
  // from.
  srv_.reset();
  conn_.reset();
  // Nobody reaches the driver through its socket any more: the private directory goes. A driver
  // still ending keeps its own view of it until it has.
  std::error_code ec;
  std::filesystem::remove_all(tmp_, ec);
}

std::string DriverInstance::ID() const { return container_->ID(); }

rpc::Client* DriverInstance::Service() { return srv_.get(); }

errors::Error DriverInstance::Start() {
  if (auto err = container_->Start()) return err;
  auto err = Dial();
  // LoadVersion uses srv_, which Dial sets, so it must not run after a failed Dial.
  if (!err) err = LoadVersion();
  // Stop's own result is dropped: the caller gets the error that made the start fail.
  if (err) container_->Stop();
  return err;
}

errors::Error DriverInstance::Dial() {
  auto conn = rpc::Dial(
      "unix", tmp_ + "/rpc.sock",
      {.timeout = kDialTimeout, .max_receive_message_size = options_.max_receive_message_size});
  if (!conn) return conn.error();
  conn_ = std::move(*conn);
  srv_ = std::make_unique<rpc::Client>(conn_);
  return {};
}

errors::Error DriverInstance::LoadVersion() {
  // Only the call's success counts: the answer is not read.
  grpc::ClientContext ctx;
  grpc::ByteBuffer request, answer;
  if (auto err = rpc::EncodeBuffer(protocol::VersionRequest(), &request)) return err;
  return rpc::StatusError(srv_->CallBytes(protocol::kVersion.path, &ctx, request, &answer));
}

errors::Result<ContainerStatus> DriverInstance::Status() {
  auto status = container_->Status();
  if (!status) return errors::Fail(status.error());
  // Converted by number, so the two enums must keep equal values for equal states.
  return static_cast<ContainerStatus>(static_cast<int>(*status));
}

errors::Result<DriverInstanceState> DriverInstance::State() {
  // The three queries run one after another, not as one snapshot: a process may end between them.
  // The first that fails ends the call.
  auto status = Status();
  if (!status) return errors::Fail(status.error());
  auto processes = container_->Processes();
  if (!processes) return errors::Fail(processes.error());
  auto state = container_->State();
  if (!state) return errors::Fail(state.error());
  DriverInstanceState out;
  out.set_id(container_->ID());
  out.set_image(image_->Name());
  out.set_status(*status);
  for (pid_t pid : *processes) out.add_processes(pid);
  auto since = state->created.time_since_epoch();
  // Floor, unlike truncation, keeps the nanoseconds between 0 and 999999999 even before the epoch:
  // -1.5 s becomes -2 s and 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  out.mutable_created()->set_seconds(secs.count());
  out.mutable_created()->set_nanos(static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()));
  return out;
}

errors::Error DriverInstance::Stop() { return UnlessEnded(container_->Stop()); }

errors::Error DriverInstance::Kill() { return UnlessEnded(container_->Signal(SIGKILL)); }

errors::Error DriverInstance::Explain(errors::Error err) {
  // When the count cannot be read or is zero, the caller's error passes through unchanged;
  // otherwise the new error, which names the memory limit, replaces it.
  auto kills = container_->OomKills();
  if (!kills || *kills == 0) return err;
  return ErrDriverOutOfMemory.New(format::FormatSize(container_->Config().cgroups.memory_limit));
}

errors::Error DriverInstance::UnlessEnded(errors::Error err) {
  if (!err) return {};
  // A driver that has ended already (killed, or crashed under a request) is as stopped as it
  // will get: the container refuses the signal, but the pool must still be able to forget the
  // instance, or each dead driver would be kept with its process handle until shutdown.
  auto status = container_->Status();
  // If the status query itself fails, nothing proves that the driver has ended, and the first
  // error stands.
  if (status && *status == runtime::Status::Stopped) return {};
  return err;
}

}  // namespace quorle::daemon
