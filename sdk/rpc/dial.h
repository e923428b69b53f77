// Client connections to quorle's RPC endpoints.
//
// `Dial` resolves the address itself for the network kind it is given (a Unix socket path, or a
// TCP host:port restricted to IPv4 or IPv6 for "tcp4"/"tcp6"), connects, and waits until the
// HTTP/2 connection is ready, all within one time limit (5 s unless told otherwise). A connection
// that drops later is made again to the same address. There is no transport security: these
// endpoints are a local Unix socket or a trusted network.
//
// When the connection is not ready in time, the error names why if the socket itself cannot be
// reached ("connect: no such file or directory"), else "context deadline exceeded".
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "errors/error.h"

namespace quorle::rpc {

// A dial that failed, filled with the network and the address; wraps the cause, such as
// "connect: connection refused" or "context deadline exceeded".
inline const errors::Kind ErrDial = errors::NewKind("dial %s %s");
// The time limit ran out before the connection was ready.
inline const errors::Kind ErrDeadlineExceeded = errors::NewKind("context deadline exceeded");
// "unixpacket": gRPC needs a byte stream, which a packet socket is not.
inline const errors::Kind ErrPacketSocket =
    errors::NewKind("gRPC cannot run over a unixpacket (SOCK_SEQPACKET) socket");
// The network is not one Dial knows, filled with the network.
inline const errors::Kind ErrUnknownNetwork = errors::NewKind("unknown network %s");

struct DialOptions {
  // Time allowed for connecting and for the connection to become ready.
  std::chrono::milliseconds timeout{5000};
  // Largest message received, in bytes; negative keeps gRPC's default of 4 MiB.
  int max_receive_message_size = -1;
  // Largest message sent, in bytes; negative keeps gRPC's default (no limit).
  int max_send_message_size = -1;
};

// Connects to `address` on `network`: "unix" (a socket path; a leading "@" names an abstract
// socket), "tcp", "tcp4" or "tcp6" (host:port, an IPv6 host in brackets; an empty host is the
// local machine). "unixpacket" is refused with ErrPacketSocket. Returns a ready channel, or the
// failure wrapped in ErrDial.
errors::Result<std::shared_ptr<grpc::Channel>> Dial(std::string_view network,
                                                    std::string_view address,
                                                    const DialOptions& options = {});

}  // namespace quorle::rpc
