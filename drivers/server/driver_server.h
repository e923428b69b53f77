// The frame every quorle driver program runs in: the driver contract's command line, the process
// logger, and a gRPC server for the parse protocol on a Unix socket until SIGTERM or SIGINT.
//
// quorled starts a driver as
//   driver --log-level L --log-format F --log-fields JSON --network unix --address /tmp/rpc.sock
// (each option is also accepted as --name=value). `RunDriver` parses that line, configures the
// logger with the level, form and fields given, asks the program for its parse implementation,
// serves it on the socket and returns the process's exit status once a signal has stopped the
// server.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "errors/error.h"
#include "sdk/protocol/protocol.h"
#include "sdk/rpc/unary.h"
#include "sdk/server/logger.h"

namespace quorle::drivers {

// A command line the driver does not understand, filled with the reason.
inline const errors::Kind ErrDriverUsage = errors::NewKind("usage: %s");

// The driver's command-line options, with their defaults.
struct DriverOptions {
  std::string log_level = "info";
  std::string log_format = "text";
  std::string log_fields;
  std::string network = "unix";
  std::string address = "/tmp/rpc.sock";
};

// Parses the arguments after the program name. Unknown options, a missing value and positional
// arguments fail with ErrDriverUsage.
errors::Result<DriverOptions> ParseDriverOptions(int argc, const char* const* argv);

// A Parse answer in its wire form, in two pieces sent one after the other: the encoded
// ParseResponse fields up to `elapsed` (`head`), then its `uast` field, tag and length included
// (`uast`; empty when there is none).
struct WireParse {
  std::string head;
  std::string uast;
};

// A parse implementation that writes its Parse answer in wire form itself, so that no response
// message is built: a UAST of tens of thousands of nodes costs several times its encoded size as
// message objects, and most of the time of building them. `Parse` must answer what ParseWire's
// pieces decode to.
class WireParser : public protocol::Service {
 public:
  virtual WireParse ParseWire(const protocol::ParseRequest& request) = 0;
};

// The parse protocol served on a parse implementation, with quorle's wire code: string fields
// reach the implementation whatever their bytes. A WireParser's Parse calls go to ParseWire and
// its pieces are sent as they are. After a large request (or a large answer) the memory it used is
// handed back to the system, so that a driver returns to a small size between requests. Safe for
// concurrent calls when the implementation is.
class DriverService final : public rpc::Service {
 public:
  explicit DriverService(std::shared_ptr<protocol::Service> impl);

 private:
  // Adds a method answered by `fn` of the implementation.
  template <class Request, class Response>
  void Add(rpc::Method<Request, Response> method,
           Response (protocol::Service::*fn)(const Request&));
  // Parse for a WireParser, from bytes to bytes.
  grpc::Status ParseWire(const grpc::ByteBuffer& in, grpc::ByteBuffer* out);

  const std::shared_ptr<protocol::Service> impl_;
  WireParser* const wire_parser_;  // impl_ when it is one, else null
};

// Makes the program's parse implementation; called once, with the configured logger.
using ServiceFactory =
    std::function<std::shared_ptr<protocol::Service>(std::shared_ptr<server::Logger>)>;

// Runs a driver program: options, logger, service, serving, and a clean stop on SIGTERM/SIGINT
// (in-flight calls get one second to finish; the socket file is removed). Returns the exit
// status: 0 after a signal, 1 when the logger or the listener cannot be set up, 2 on a bad
// command line.
int RunDriver(int argc, const char* const* argv, const ServiceFactory& make_service);

}  // namespace quorle::drivers
