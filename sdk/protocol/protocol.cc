#include "sdk/protocol/protocol.h"

#include <atomic>
#include <cctype>

#include "sdk/format/format.h"
#include "sdk/rpc/wire.h"
#include "sdk/uast/node.h"

namespace quorle::protocol {
namespace {

std::atomic<std::shared_ptr<Service>>& Slot() {
  static auto* slot = new std::atomic<std::shared_ptr<Service>>();  // lives until exit
  return *slot;
}

template <class Response>
Response Unregistered() {
  Response response;
  response.set_status(sdk::v1::protocol::FATAL);
  response.add_errors(kNoDefaultService);
  rpc::FillAlwaysWritten(&response);
  return response;
}

}  // namespace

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
  std::string status = StatusString(response.status());
  for (char& c : status) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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

std::shared_ptr<Service> DefaultService() { return Slot().load(); }

void SetDefaultService(std::shared_ptr<Service> service) { Slot().store(std::move(service)); }

ParseResponse Parse(const ParseRequest& request) {
  if (auto service = DefaultService()) return service->Parse(request);
  return Unregistered<ParseResponse>();
}

NativeParseResponse NativeParse(const NativeParseRequest& request) {
  if (auto service = DefaultService()) return service->NativeParse(request);
  return Unregistered<NativeParseResponse>();
}

VersionResponse Version(const VersionRequest& request) {
  if (auto service = DefaultService()) return service->Version(request);
  return Unregistered<VersionResponse>();
}

}  // namespace quorle::protocol
