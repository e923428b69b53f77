// ParseService: the daemon's parse protocol service, answered on the parse listener.
//
// Every Parse and NativeParse request picks its language (the one sent, or one detected from the
// file name and content and normalised into a pool key), gets that language's pool from the
// daemon (installing the driver on first use), and is passed to an idle driver instance. The
// daemon relays the request and the driver's answer as bytes: it reads the few fields it needs
// where gRPC holds them, writes the detected language into the request, and replaces the
// answer's `elapsed` with its own measure; every other byte reaches the driver and the client as
// it came. Only when it answers itself (an empty request, or any failure as status FATAL with one
// error text) does it encode a response of its own. Each request leaves one log line with the
// fields "language" and "elapsed".
//
// The driver call carries the caller's deadline and cancellation, and is bounded by the driver
// time-out when the caller sets no shorter deadline. A call that runs past the caller's deadline
// or is cancelled ends with DEADLINE_EXCEEDED or CANCELLED; one that runs past the driver
// time-out is answered FATAL. Either way the driver may still be working on it, so its instance
// is killed and replaced rather than lent to the next request.
//
// A request is a small object that moves from step to step as its waits end, so no thread sits
// blocked on a driver. Its steps run on the thread of the completion queue the call came in on
// (see frontend.h), where the driver's answer arrives too, or on the thread that frees an
// instance for it when every instance was busy; only a driver being installed, a wait that may
// block, gets a thread of its own for as long as it lasts.
//
// Stateless apart from its daemon; safe for concurrent calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/daemon.h"
#include "daemon/server_call.h"
#include "sdk/protocol/protocol.h"
#include "sdk/rpc/buffer.h"
#include "sdk/rpc/unary.h"

namespace quorle::daemon {

// A driver's answer larger than the daemon accepts, filled with the limit in MiB; wraps the call's
// error.
inline const errors::Kind ErrAnswerTooLarge =
    errors::NewKind("driver answer larger than grpc-max-message-size (%d MiB)");
// A driver's answer that is not a response message; wraps the decoding error.
inline const errors::Kind ErrMalformedAnswer = errors::NewKind("malformed driver answer");
// A request that had to wait for its language's install when no thread could be made to wait on;
// wraps the failure to make one.
inline const errors::Kind ErrNoWaiter =
    errors::NewKind("too many requests waiting: no thread left to wait for a driver");
// A driver call that ran past the driver time-out, filled with the time-out.
inline const errors::Kind ErrDriverTimeout =
    errors::NewKind("the driver did not answer within %s (driver-timeout)");

class ParseService final {
 public:
  // `driver_timeout`: the longest a driver call may take; zero for no bound of the daemon's own.
  ParseService(Daemon& daemon, std::chrono::nanoseconds driver_timeout);

  // Relays a call whose request, a ParseRequest as bytes, has been read, and answers it with the
  // driver's ParseResponse. A request that does not decode fails the call with status INTERNAL
  // and the decoding error. Returns at once; the relay finishes the call when the answer is there.
  void Parse(ServerCall* call);
  // The same with a NativeParseRequest and a NativeParseResponse.
  void NativeParse(ServerCall* call);
  // The daemon's version; asks no driver.
  std::string Version() const;

 private:
  // One relayed request (service.cc).
  template <class Request, class Response>
  class Relay;

  Daemon& daemon_;
  const std::chrono::nanoseconds driver_timeout_;
};

// The detected language of a file, normalised into a pool key; empty when none is found.
std::string GetLanguage(std::string_view filename, std::string_view content);

// The per-request log line, at a level that follows the status: OK debug, ERROR warning,
// FATAL error; nothing for any other status.
void LogResponse(int status, const std::string& language, size_t size,
                 std::chrono::nanoseconds elapsed);

// The log line of a request that ended without an answer (its caller gave up), at warning level.
void LogUnanswered(const grpc::Status& status, const std::string& language, size_t size,
                   std::chrono::nanoseconds elapsed);

}  // namespace quorle::daemon
