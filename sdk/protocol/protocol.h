// The parse protocol: turning source code into syntax trees.
//
// The same gRPC service, `quorle.sdk.v1.protocol.ProtocolService`, is spoken by clients to quorled
// and by quorled to every language driver. Its messages are generated from protocol.proto; this
// header adds their text forms and the process-wide routing of calls: every call that reaches
// this process goes to the one `Service` in the `DefaultService` slot, through the free functions
// `Parse`, `NativeParse` and `Version`. With the slot empty they answer status FATAL and
// "no default service registered". The RPC server side is in server.h, the client in client.h.
//
// A Service never fails a call: failures travel in the response's status and errors. Calls for
// all three methods arrive concurrently, so an implementation must be safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "sdk/protocol/protocol.pb.h"

namespace quorle::protocol {

using Encoding = sdk::v1::protocol::Encoding;
using Status = sdk::v1::protocol::Status;
using ParseRequest = sdk::v1::protocol::ParseRequest;
using ParseResponse = sdk::v1::protocol::ParseResponse;
using NativeParseRequest = sdk::v1::protocol::NativeParseRequest;
using NativeParseResponse = sdk::v1::protocol::NativeParseResponse;
using VersionRequest = sdk::v1::protocol::VersionRequest;
using VersionResponse = sdk::v1::protocol::VersionResponse;

// The message of the answers given while no Service is registered.
inline constexpr const char* kNoDefaultService = "no default service registered";

// "Ok", "Error", "Fatal", or "Status(%d)" for a value without a name.
std::string StatusString(int status);
// "UTF8", "Base64", or "Encoding(%d)" for a value without a name.
std::string EncodingString(int encoding);

// The text form of a parse response: the status line ("Status:  ok"), "Errors: " with one
// " .  <error>" line per error, "UAST: " and the tree printed with every include flag, then one
// empty line. A response without a tree ends with the empty line.
std::string ParseResponseString(const ParseResponse& response);

// Any other message of the protocol in the compact text format.
std::string MessageString(const google::protobuf::Message& message);

// A parse implementation. Failures are reported in the responses, never by throwing.
class Service {
 public:
  virtual ~Service() = default;
  virtual ParseResponse Parse(const ParseRequest& request) = 0;
  virtual NativeParseResponse NativeParse(const NativeParseRequest& request) = 0;
  virtual VersionResponse Version(const VersionRequest& request) = 0;
};

// The process-wide slot. quorled fills it once while it is built, before any listener serves;
// reading and writing it are nevertheless safe from any thread.
std::shared_ptr<Service> DefaultService();
void SetDefaultService(std::shared_ptr<Service> service);

// Hand the request to DefaultService and return its response. With the slot empty: a response
// with status FATAL, the one error "no default service registered", a zero elapsed time and
// (Version) the zero build time.
ParseResponse Parse(const ParseRequest& request);
NativeParseResponse NativeParse(const NativeParseRequest& request);
VersionResponse Version(const VersionRequest& request);

}  // namespace quorle::protocol
