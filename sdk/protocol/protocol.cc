/*
 * Produces the text forms of the protocol's enum values and messages. The response form is
 * assembled by hand from the status name, the errors and the printed tree, while other messages
 * use protobuf's own one-line format.
 */
#include "sdk/protocol/protocol.h"

#include <cctype>

#include "base/format/ascii.h"
#include "base/format/format.h"
#include "sdk/uast/node.h"

namespace quorle::protocol {

// Takes an int rather than the enum, so a number without a name can be passed and is printed as it
// is.
std::string StatusString(int status) {
  switch (status) {
    case sdk::v1::protocol::OK:
      return "Ok";
    case sdk::v1::protocol::ERROR:
      return "Error";
    case sdk::v1::protocol::FATAL:
      return "Fatal";
    default:
      return format::Sprintf("Status(%d)", status);
  }
}

std::string EncodingString(int encoding) {
  switch (encoding) {
    case sdk::v1::protocol::UTF8:
      return "UTF8";
    case sdk::v1::protocol::BASE64:
      return "Base64";
    default:
      return format::Sprintf("Encoding(%d)", encoding);
  }
}

std::string ParseResponseString(const ParseResponse& response) {
  // Lower-casing covers the fallback form too: status 7 becomes "status(7)".
  const std::string status = format::Lower(StatusString(response.status()));
  std::string out = "Status:  " + status + "\n";
  out += "Errors: \n";
  for (const auto& err : response.errors()) out += " .  " + err + "\n";
  out += "UAST: \n";
  if (response.has_uast()) out += uast::PrettyString(&response.uast(), uast::FlagAll);
  out += "\n";
  return out;
}

std::string MessageString(const google::protobuf::Message& message) {
  return message.ShortDebugString();
}

}  // namespace quorle::protocol
