/*
 * Runs a real gRPC server inside the test process and answers both state calls from stored
 * responses. The constructor picks the address, registers the service and starts the server; the
 * setters then replace what the handlers return. Handlers run on gRPC's threads while a test
 * changes or reads the same state, so both sides take the service's mutex.
 */
#include "cli/quorlectl/cmd/fake_daemon.h"

#include <grpcpp/server_builder.h>

#include <stdexcept>

#include "sdk/control/control.h"
#include "sdk/rpc/unary.h"

namespace quorle::quorlectl::testutil {

namespace protocol = quorle::server::daemon::protocol;

class FakeDaemon::Service final : public rpc::Service {
 public:
  Service() {
    Handle(::quorle::control::kDriverInstanceStates, this, &Service::DriverInstanceStates);
    Handle(::quorle::control::kDriverPoolStates, this, &Service::DriverPoolStates);
  }
  grpc::Status DriverInstanceStates(grpc::ServerContext*,
                                    const protocol::DriverInstanceStatesRequest&,
                                    protocol::DriverInstanceStatesResponse* response) {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so calls answered with a failure are included.
    ++calls_;
    if (!failure_.ok()) return failure_;
    *response = instances_;
    return grpc::Status::OK;
  }
  grpc::Status DriverPoolStates(grpc::ServerContext*, const protocol::DriverPoolStatesRequest&,
                                protocol::DriverPoolStatesResponse* response) {
    std::lock_guard lock(mu_);
    ++calls_;
    if (!failure_.ok()) return failure_;
    *response = pools_;
    return grpc::Status::OK;
  }

  // mu_ guards every member below.
  mutable std::mutex mu_;
  PoolResponse pools_;
  InstanceResponse instances_;
  // A default-constructed status is OK, so calls succeed until SetFailure stores another one.
  // Storing an OK status brings the canned responses back.
  grpc::Status failure_;
  int calls_ = 0;
};

FakeDaemon::FakeDaemon(Network network, std::string unix_path)
    : service_(std::make_unique<Service>()) {
  grpc::ServerBuilder builder;
  int port = 0;
  const bool tcp = network == Network::kTcp;
  if (tcp) {
    network_ = "tcp";
    // Port 0 lets the system choose a free port. BuildAndStart writes the chosen one to `port`, so
    // the address can be put together only after the start.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  } else {
    network_ = "unix";
    address_ = std::move(unix_path);
    if (address_.empty()) {
      dir_ = std::make_unique<TempDir>("quorlectl-test-");
      address_ = *dir_ / "control.sock";
    }
    builder.AddListeningPort("unix:" + address_, grpc::InsecureServerCredentials());
  }
  // The builder and server keep only a raw pointer to the service. Since service_ is declared
  // before server_, it is destroyed after it.
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (server_ == nullptr) throw std::runtime_error("cannot start the fake daemon");
  if (tcp) address_ = "127.0.0.1:" + std::to_string(port);
}

FakeDaemon::~FakeDaemon() {
  // Shutdown stops new calls and lets running handlers finish, so none touches the service once
  // the members are destroyed.
  server_->Shutdown();
  server_->Wait();
}

void FakeDaemon::SetPools(PoolResponse response) {
  std::lock_guard lock(service_->mu_);
  service_->pools_ = std::move(response);
}

void FakeDaemon::SetInstances(InstanceResponse response) {
  std::lock_guard lock(service_->mu_);
  service_->instances_ = std::move(response);
}

void FakeDaemon::SetFailure(grpc::Status status) {
  std::lock_guard lock(service_->mu_);
  service_->failure_ = std::move(status);
}

int FakeDaemon::Calls() const {
  std::lock_guard lock(service_->mu_);
  return service_->calls_;
}

}  // namespace quorle::quorlectl::testutil
