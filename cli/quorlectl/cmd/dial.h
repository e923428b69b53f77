// Connecting quorlectl to the daemon's control listener.
//
// `Dial` opens the socket itself, for the network kind the operator chose ("unix" for a socket
// path, "tcp", "tcp4" or "tcp6" for host and port), and hands the connected socket to a gRPC
// channel without transport security. A daemon that is not listening yet is tried again until
// the time limit has passed, so a client started together with the daemon still reaches it.
//
// Functions here are safe to call from several threads.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "errors/error.h"

namespace quorle::quorlectl::cmd {

// The time a dial keeps trying before it gives up.
inline constexpr std::chrono::seconds kDialTimeout{5};

inline const errors::Kind ErrUnknownNetwork =
    errors::NewKind("unknown network kind %q: use unix, tcp, tcp4 or tcp6");
inline const errors::Kind ErrBadAddress = errors::NewKind("invalid %s address %q: %s");
inline const errors::Kind ErrDialTimeout = errors::NewKind("cannot connect to %s %q within %s");

// Connects to `address` over network kind `network`, blocking until the connection is up, and
// returns a channel over it. Failed attempts are repeated until `timeout` has passed; the error
// then wraps the last attempt's failure. An unknown network kind or a malformed address fails
// at once.
errors::Result<std::shared_ptr<grpc::Channel>> Dial(std::string_view network,
                                                    std::string_view address,
                                                    std::chrono::milliseconds timeout);

}  // namespace quorle::quorlectl::cmd
