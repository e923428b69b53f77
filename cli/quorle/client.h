// The parse client of `quorle`: one gRPC channel to one or more quorled daemons.
//
// The target is a gRPC target: "host:port" (resolved by DNS; every address of a name is used),
// "unix:/path", or a list such as "ipv4:127.0.0.1:9432,127.0.0.1:9433". Requests are spread over
// every address of the target with gRPC's round_robin balancing, so one client can feed a fleet
// of daemons behind a headless name.
//
// A request that could not be served because its daemon went away (the call failed with
// UNAVAILABLE, or the daemon answered that its pools were already stopped, which it does while it
// shuts down) is sent again, up to `attempts` times in all with a growing pause, and so lands on
// another daemon when the target has several. Parse requests have no side effect, so sending one
// twice is harmless. Every other outcome is returned as it came.
//
// A Client is safe for concurrent calls.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "sdk/protocol/protocol.h"
#include "sdk/rpc/unary.h"

namespace quorle::cli {

// The default parse address: the listener scripts/run.sh gives quorled.
inline constexpr const char* kDefaultAddress = "127.0.0.1:9432";

// How requests are sent.
struct ClientOptions {
  // Largest answer accepted, in bytes.
  int max_receive_message_size = 100 << 20;
  // Tries per request, the first included.
  int attempts = 5;
  // Pause before the second try; doubled for each further one.
  std::chrono::milliseconds backoff{100};
  // Deadline of one try; zero for none.
  std::chrono::milliseconds timeout{0};
};

// What one file's request came to.
struct Outcome {
  // "ok", "error" or "fatal" (the daemon's answer), or "failed": the call itself failed after
  // every attempt, and `errors` holds "rpc error: code = ... desc = ...".
  std::string status;
  std::vector<std::string> errors;
  // The tree, when asked for and answered: the UAST, or the native tree's text. The UAST lives on
  // the arena its answer was decoded on, and this pointer shares the ownership of that arena: the
  // tree, and every pointer into it, stay valid while `uast` (or a copy of it) lives, and are
  // freed with its last copy. A raw pointer into the tree must not outlive every copy.
  std::shared_ptr<const ::quorle::sdk::v1::uast::Node> uast;
  std::string native;
  // How many times the request was sent.
  int attempts = 0;
  // Nanoseconds the daemon spent on it, as it reported.
  int64_t elapsed_ns = 0;
};

// The gRPC target for an address: a bare socket path ("/run/quorled.sock") becomes
// "unix:/run/quorled.sock"; anything else is used as written.
std::string Target(const std::string& address);

class Client {
 public:
  Client(const std::string& address, ClientOptions options = {});

  // Waits up to `limit` for a connection to at least one daemon; fails with a one-line reason.
  errors::Error WaitConnected(std::chrono::milliseconds limit);

  // Parses `content`. An empty `language` lets the daemon detect it. Content that is not valid
  // UTF-8 is sent as Base64. `native` asks for the native tree instead of the UAST.
  Outcome Parse(const std::string& filename, const std::string& language,
                const std::string& content, bool native);

  // The daemon's version text.
  errors::Result<std::string> Version();

 private:
  const ClientOptions options_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<rpc::Client> client_;  // on channel_
};

// True when `text` is well-formed UTF-8.
bool ValidUtf8(std::string_view text);

// The pool key quorled uses for a detected language name: lower case, " " to "-", "+" to "p",
// "#" to "sharp" ("C++" is "cpp", "Emacs Lisp" is "emacs-lisp").
std::string PoolKey(std::string_view name);

}  // namespace quorle::cli
