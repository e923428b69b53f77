/*
 * Dials the configured endpoint and keeps a control-protocol client over the resulting channel for
 * the command to use.
 */
#include "cli/quorlectl/cmd/grpc_command.h"

#include "cli/quorlectl/cmd/dial.h"

namespace quorle::quorlectl::cmd {

errors::Error GRPCCommand::Connect() {
  auto channel = Dial(endpoint, address, kDialTimeout);
  if (!channel) return channel.error();
  client_ = std::make_unique<rpc::Client>(*channel);
  return {};
}

}  // namespace quorle::quorlectl::cmd
