/*
 * Opens a gRPC channel to an address that is resolved here first. `Dial` picks a resolver by
 * network name, which yields an `Endpoint` holding the same address twice: as a socket address and
 * as a gRPC target. The target is used to create the channel, and the socket address is used only
 * if the channel is not ready in time, when `ConnectError` connects a plain socket to learn the
 * reason. Failures leave `Dial` wrapped in ErrDial with the network and address as given.
 */
#include "sdk/rpc/dial.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/format/format.h"

namespace quorle::rpc {
namespace {

using Clock = std::chrono::steady_clock;

// Where to connect: a socket address, and the same address as a gRPC target.
struct Endpoint {
  // Large enough for the Unix, IPv4 and IPv6 forms. It starts zeroed, and `UnixEndpoint` relies on
  // that for the NUL that ends a path.
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string target;
};

errors::Result<Endpoint> UnixEndpoint(std::string_view path) {
  Endpoint ep;
  auto* addr = reinterpret_cast<sockaddr_un*>(&ep.addr);
  addr->sun_family = AF_UNIX;
  // A path must be shorter than `sun_path`, which leaves room for its closing NUL. An abstract
  // name, which needs no NUL, is held to the same limit.
  if (path.empty() || path.size() >= sizeof addr->sun_path) {
    return errors::Fail(errors::Error::Errno(EINVAL, "connect"));
  }
  std::memcpy(addr->sun_path, path.data(), path.size());
  // An abstract name starts with a NUL where the text has "@", and its length counts exactly the
  // name: "@ab" adds 3 bytes to the offset of `sun_path`, while the path "/ab" adds 4 because its
  // closing NUL is counted.
  if (path[0] == '@') {
    addr->sun_path[0] = '\0';
    ep.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    ep.target = "unix-abstract:" + std::string(path.substr(1));
  } else {
    ep.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    ep.target = "unix:" + std::string(path);
  }
  return ep;
}

errors::Result<Endpoint> TcpEndpoint(int family, std::string_view address) {
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80". The brackets
  // are then removed, because getaddrinfo takes the bare address.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return errors::Fail(
        errors::Error::Plain(format::Sprintf("address %s: missing port in address", address)));
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = family == AF_INET6 ? "::1" : "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return errors::Fail(
        errors::Error::Plain(format::Sprintf("lookup %s: %s", host, ::gai_strerror(rc))));
  }
  // The first address, as the system orders them.
  Endpoint ep;
  // Copied out because the list is freed just below.
  std::memcpy(&ep.addr, list->ai_addr, list->ai_addrlen);
  ep.len = list->ai_addrlen;
  ::freeaddrinfo(list);
  char text[INET6_ADDRSTRLEN] = {};
  // The target is written with the numeric address, so gRPC uses the address chosen here and does
  // not look the name up again. The port is in network byte order in the socket address and is
  // converted for the text.
  if (ep.addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ep.addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    ep.target = format::Sprintf("ipv4:%s:%d", text, ntohs(in->sin_port));
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ep.addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    ep.target = format::Sprintf("ipv6:[%s]:%d", text, ntohs(in6->sin6_port));
  }
  return ep;
}

// Why a connection to `ep` did not become ready: the connect error if there is one now. Waits at
// most a second for the connect to settle.
errors::Error ConnectError(const Endpoint& ep) {
  // Non-blocking, so that connect returns at once and the wait is bounded by the poll below.
  int fd = ::socket(ep.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Error::Errno(errno, "socket");
  errors::Error err;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) != 0) {
    if (errno != EINPROGRESS) {
      err = errors::Error::Errno(errno, "connect");
    } else {
      pollfd pfd{fd, POLLOUT, 0};
      int so_error = 0;
      socklen_t len = sizeof so_error;
      // A poll result of 1 means the connect has settled, and SO_ERROR then holds its outcome. If
      // the poll times out or the connect succeeded, `err` stays empty, and `Dial` reports the
      // deadline instead.
      if (::poll(&pfd, 1, 1000) == 1 &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error != 0) {
        err = errors::Error::Errno(so_error, "connect");
      }
    }
  }
  ::close(fd);
  return err;
}

}  // namespace

errors::Result<std::shared_ptr<grpc::Channel>> Dial(std::string_view network,
                                                    std::string_view address,
                                                    const DialOptions& options) {
  // Taken before the address is resolved, so time spent on the lookup shortens the wait for the
  // channel.
  const auto deadline = std::chrono::system_clock::now() + options.timeout;
  // Starts as the unknown-network failure; a network matched below replaces it with its own
  // result.
  errors::Result<Endpoint> ep = errors::Fail(ErrUnknownNetwork.New(network));
  if (network == "unix") {
    ep = UnixEndpoint(address);
  } else if (network == "tcp") {
    ep = TcpEndpoint(AF_UNSPEC, address);
  } else if (network == "tcp4") {
    ep = TcpEndpoint(AF_INET, address);
  } else if (network == "tcp6") {
    ep = TcpEndpoint(AF_INET6, address);
  } else if (network == "unixpacket") {
    // gRPC's transport is HTTP/2 over a byte stream; a packet socket cannot carry it.
    ep = errors::Fail(ErrPacketSocket.New());
  }
  if (!ep) return errors::Fail(ErrDial.Wrap(ep.error(), network, address));

  grpc::ChannelArguments args;
  // Zero is passed on as a real limit; only negative values leave gRPC's default in place.
  if (options.max_receive_message_size >= 0) {
    args.SetMaxReceiveMessageSize(options.max_receive_message_size);
  }
  if (options.max_send_message_size >= 0) args.SetMaxSendMessageSize(options.max_send_message_size);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(ep->target, grpc::InsecureChannelCredentials(), args);
  // Creating the channel does not connect it; this wait starts the connection and returns false if
  // it is not ready by the deadline.
  if (!channel->WaitForConnected(deadline)) {
    errors::Error cause = ConnectError(*ep);
    // The probe found no error, so the peer can be reached but the channel did not become ready in
    // time.
    if (!cause) cause = ErrDeadlineExceeded.New();
    return errors::Fail(ErrDial.Wrap(cause, network, address));
  }
  return channel;
}

}  // namespace quorle::rpc
