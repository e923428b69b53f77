// A stand-in for quorled's control listener, for tests: a gRPC server in this process that
// answers the control protocol with canned responses.
#pragma once

#include <grpcpp/server.h>

#include <memory>
#include <mutex>
#include <string>

#include "sdk/control/control.pb.h"
#include "sdk/testing/temp_dir.h"

namespace quorle::quorlectl::testutil {

// A temporary directory, removed with its contents when the object goes.
using ::quorle::testutil::TempDir;

// Serves the control protocol on a Unix socket in a fresh temporary directory, or on a TCP port
// of 127.0.0.1. The server and the directory are removed when the object goes. Safe to use from
// several threads.
class FakeDaemon {
 public:
  using PoolResponse = quorle::server::daemon::protocol::DriverPoolStatesResponse;
  using InstanceResponse = quorle::server::daemon::protocol::DriverInstanceStatesResponse;

  enum class Network { kUnix, kTcp };

  // Starts serving on a Unix socket, at `unix_path` or else in a fresh temporary directory, or
  // on a free TCP port of 127.0.0.1.
  explicit FakeDaemon(Network network = Network::kUnix, std::string unix_path = "");
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // The network kind and address to reach the server with.
  const std::string& network() const { return network_; }
  const std::string& address() const { return address_; }

  // The responses to answer with; `status` non-OK makes both calls fail with it instead.
  void SetPools(PoolResponse response);
  void SetInstances(InstanceResponse response);
  void SetFailure(grpc::Status status);

  // The number of calls served so far.
  int Calls() const;

 private:
  class Service;
  // The directory of the socket when the server made one; it outlives the server.
  std::unique_ptr<TempDir> dir_;
  std::string network_, address_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace quorle::quorlectl::testutil
