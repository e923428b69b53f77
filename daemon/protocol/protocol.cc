/*
 * Turns the control protocol's status values and messages into text.
 */
#include "daemon/protocol/protocol.h"

#include "sdk/format/format.h"

namespace quorle::daemon::protocol {

// Takes a plain integer because a value from the wire may have no name: 9 reaches the default and
// gives "Status(9)".
std::string StatusString(int64_t status) {
  switch (status) {
    case pb::CREATED:
      return "Created";
    case pb::RUNNING:
      return "Running";
    case pb::PAUSING:
      return "Pausing";
    case pb::PAUSED:
      return "Paused";
    case pb::STOPPED:
      return "Stopped";
    default:
      return format::Sprintf("Status(%d)", status);
  }
}

std::string MessageString(const google::protobuf::Message& message) {
  return message.ShortDebugString();
}

}  // namespace quorle::daemon::protocol
