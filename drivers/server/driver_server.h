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

// A parse implementation that can fill a response it is handed, which RunDriver places on an
// arena: a UAST of tens of thousands of nodes is built several times faster there than node by
// node on the heap. `Parse` must answer the same as `ParseInto` on a fresh response.
class ArenaParser : public protocol::Service {
 public:
  virtual void ParseInto(const protocol::ParseRequest& request, protocol::ParseResponse* out) = 0;
};

// Makes the program's parse implementation; called once, with the configured logger. It is
// served with quorle's wire code, as quorled serves its own: string fields reach the
// implementation whatever their bytes. An ArenaParser's Parse calls go to ParseInto with a
// response on an arena.
using ServiceFactory =
    std::function<std::shared_ptr<protocol::Service>(std::shared_ptr<server::Logger>)>;

// Runs a driver program: options, logger, service, serving, and a clean stop on SIGTERM/SIGINT
// (in-flight calls get one second to finish; the socket file is removed). Returns the exit
// status: 0 after a signal, 1 when the logger or the listener cannot be set up, 2 on a bad
// command line.
int RunDriver(int argc, const char* const* argv, const ServiceFactory& make_service);

}  // namespace quorle::drivers
