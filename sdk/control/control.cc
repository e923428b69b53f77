/*
 * Gives the control protocol's text forms: a name for a status and a compact dump of a message.
 */
#include "sdk/control/control.h"

#include "base/format/format.h"

namespace quorle::control {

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
      // Numbers outside the enum end here: 9 gives "Status(9)".
      return format::Sprintf("Status(%d)", status);
  }
}

std::string MessageString(const google::protobuf::Message& message) {
  return message.ShortDebugString();
}

}  // namespace quorle::control
