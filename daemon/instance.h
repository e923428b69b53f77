// DriverInstance: one driver process for one language, in a container of its own, and the parse
// protocol connection to it.
//
// The driver listens on the Unix socket "/tmp/rpc.sock" inside its container; "/tmp/" is the
// instance's private directory {storage}/tmp/{id} bind-mounted from the host, so the daemon
// reaches the socket at {storage}/tmp/{id}/rpc.sock.
//
// An instance is started once and never restarted. The pool lends it to one request at a time;
// `State` and `Status` may be called concurrently with a request, since they only query the
// container. The instance owns its container, its connection and its private directory, which
// goes with the instance (the container's state goes when its process has ended).
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <string>

#include "daemon/driver.h"
#include "runtime/container.h"
#include "runtime/driver_image.h"
#include "runtime/runtime.h"

namespace quorle::daemon {

// The settings of each instance: the log settings handed to its driver process, and the limit
// of the connection to it.
struct InstanceOptions {
  std::string log_level;   // a level name, such as "info"
  std::string log_format;  // "text" or "json"
  // Largest answer received from the driver, in bytes (quorled's grpc-max-message-size);
  // negative keeps gRPC's default of 4 MiB.
  int max_receive_message_size = -1;
};

// The driver's command line: the executable and its ten arguments.
std::vector<std::string> DriverArguments(const InstanceOptions& options,
                                         const std::string& log_fields);
// The JSON object {"id":…,"language":…}, compact, with <, > and & escaped.
std::string LogFields(const std::string& id, const std::string& language);

class DriverInstance final : public Driver {
 public:
  // Makes the instance's container from the installed `image`, not yet running, with a private
  // directory in {runtime.root}/tmp: the runtime's container configuration, which confines the
  // driver (container_config.h), with that directory bound at /tmp/ and no new privileges for
  // the driver. Fails with the runtime's error.
  static errors::Result<std::shared_ptr<DriverInstance>> New(
      runtime::Runtime& runtime, std::string language,
      std::shared_ptr<const runtime::DriverImage> image, InstanceOptions options);
  ~DriverInstance() override;

  std::string ID() const override;
  rpc::Client* Service() override;
  // Starts the container, connects to the driver's socket (5 s at most, with the options'
  // receive limit) and asks its version.
  // A failure after the container started stops it, so that no driver is left behind.
  errors::Error Start() override;
  errors::Result<DriverInstanceState> State() override;
  errors::Result<ContainerStatus> Status() override;
  // Tells the driver to stop, without waiting. Succeeds at once for a driver that has ended.
  errors::Error Stop() override;
  // Kills the driver (SIGKILL), without waiting. Succeeds at once for a driver that has ended.
  errors::Error Kill() override;
  // ErrDriverOutOfMemory once the kernel has ended a process of the instance at its memory
  // limit: the count is raised before the victim dies, so it is there when its socket closes.
  errors::Error Explain(errors::Error err) override;

 private:
  DriverInstance() = default;
  errors::Error Dial();
  errors::Error LoadVersion();
  // `err`, unless the driver has ended: a signal it can no longer receive is no failure.
  errors::Error UnlessEnded(errors::Error err);

  runtime::Process process_;
  std::unique_ptr<runtime::Container> container_;
  std::shared_ptr<const runtime::DriverImage> image_;
  InstanceOptions options_;
  std::shared_ptr<grpc::Channel> conn_;
  std::unique_ptr<rpc::Client> srv_;
  std::string tmp_;
};

}  // namespace quorle::daemon
