// The options and the connection that every quorlectl command shares.
#pragma once

#include <memory>
#include <string>

#include "errors/error.h"
#include "sdk/rpc/unary.h"

namespace quorle::quorlectl::cmd {

inline constexpr char kDefaultEndpoint[] = "unix";
inline constexpr char kDefaultAddress[] = "/var/run/quorlectl.sock";

// `GRPCCommand` holds where the daemon's control listener is and, once `Connect` succeeded, the
// control-protocol client bound to it. A command uses it from one thread.
class GRPCCommand {
 public:
  // Network kind used to reach the daemon: "unix" or a TCP kind such as "tcp".
  std::string endpoint = kDefaultEndpoint;
  // Socket path, or host and port for TCP.
  std::string address = kDefaultAddress;

  // Dials `address` over `endpoint` (giving up after 5 seconds) and makes the client. On
  // failure the dial error is returned and there is no client.
  errors::Error Connect();

  // The client of the connection, for control-protocol calls; null before a successful Connect.
  const rpc::Client* client() const { return client_.get(); }

 private:
  std::unique_ptr<rpc::Client> client_;
};

}  // namespace quorle::quorlectl::cmd
