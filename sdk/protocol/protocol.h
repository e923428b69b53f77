// The parse protocol: turning source code into syntax trees.
//
// The same gRPC service, `quorle.sdk.v1.protocol.ProtocolService`, is spoken by clients to quorled
// and by quorled to every language driver. Its messages are generated from protocol.proto; this
// header adds the three methods as `rpc::Method`s (to serve with rpc::Service and call with
// rpc::Client, sdk/rpc/unary.h), the text forms of the messages, and `Service`, the parse
// implementation a driver program serves (drivers/server/driver_server.h).
#pragma once

#include <memory>
#include <string>

#include "sdk/protocol/protocol.pb.h"
#include "sdk/rpc/unary.h"

namespace quorle::protocol {

using Encoding = sdk::v1::protocol::Encoding;
using Status = sdk::v1::protocol::Status;
using ParseRequest = sdk::v1::protocol::ParseRequest;
using ParseResponse = sdk::v1::protocol::ParseResponse;
using NativeParseRequest = sdk::v1::protocol::NativeParseRequest;
using NativeParseResponse = sdk::v1::protocol::NativeParseResponse;
using VersionRequest = sdk::v1::protocol::VersionRequest;
using VersionResponse = sdk::v1::protocol::VersionResponse;

inline constexpr const char* kServiceName = "quorle.sdk.v1.protocol.ProtocolService";
// The methods, in the order of the service description.
inline constexpr rpc::Method<NativeParseRequest, NativeParseResponse> kNativeParse{
    "/quorle.sdk.v1.protocol.ProtocolService/NativeParse"};
inline constexpr rpc::Method<ParseRequest, ParseResponse> kParse{
    "/quorle.sdk.v1.protocol.ProtocolService/Parse"};
inline constexpr rpc::Method<VersionRequest, VersionResponse> kVersion{
    "/quorle.sdk.v1.protocol.ProtocolService/Version"};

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

// A parse implementation, as a driver program serves it. Failures are reported in the responses,
// never by throwing. Calls arrive concurrently, so an implementation must be safe for concurrent
// use.
class Service {
 public:
  virtual ~Service() = default;
  virtual ParseResponse Parse(const ParseRequest& request) = 0;
  virtual NativeParseResponse NativeParse(const NativeParseRequest& request) = 0;
  virtual VersionResponse Version(const VersionRequest& request) = 0;
};

}  // namespace quorle::protocol
