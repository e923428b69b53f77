#include "cli/quorlectl/cmd/dial.h"

#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/support/channel_arguments.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/format/format.h"
#include "base/unique_fd.h"

namespace quorle::quorlectl::cmd {
namespace {

using Clock = std::chrono::steady_clock;

// One socket address to try, as resolved from the operator's address.
struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};

// What to connect to: for a Unix socket the address is fixed; for TCP it is resolved again on
// every attempt, since a name may start resolving while we wait.
struct Plan {
  bool unix_socket = false;
  Target unix_target;
  std::string host, port;
  int family = AF_UNSPEC;
  std::string authority;
};

errors::Result<Plan> MakePlan(std::string_view network, std::string_view address) {
  Plan plan;
  if (network == "unix") {
    plan.unix_socket = true;
    plan.authority = "localhost";
    if (address.empty()) return errors::Fail(ErrBadAddress.New(network, address, "empty path"));
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (address.size() >= sizeof(sun.sun_path)) {
      return errors::Fail(ErrBadAddress.New(
          network, address, format::Sprintf("longer than %d bytes", sizeof(sun.sun_path) - 1)));
    }
    if (address.find('\0') != std::string_view::npos) {
      return errors::Fail(ErrBadAddress.New(network, address, "path holds a NUL byte"));
    }
    std::memcpy(sun.sun_path, address.data(), address.size());
    socklen_t len = offsetof(sockaddr_un, sun_path) + address.size() + 1;
    if (address[0] == '@') {
      // Linux abstract socket: a leading NUL byte, and the length counts no terminator.
      sun.sun_path[0] = '\0';
      len -= 1;
    }
    std::memcpy(&plan.unix_target.addr, &sun, sizeof sun);
    plan.unix_target.len = len;
    plan.unix_target.family = AF_UNIX;
    return plan;
  }
  if (network == "tcp") {
    plan.family = AF_UNSPEC;
  } else if (network == "tcp4") {
    plan.family = AF_INET;
  } else if (network == "tcp6") {
    plan.family = AF_INET6;
  } else {
    return errors::Fail(ErrUnknownNetwork.New(network));
  }
  // host:port, with an IPv6 host in square brackets.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return errors::Fail(ErrBadAddress.New(network, address, "missing port"));
  }
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) {
      return errors::Fail(ErrBadAddress.New(network, address, "missing ']'"));
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string_view::npos) {
    return errors::Fail(
        ErrBadAddress.New(network, address, "an IPv6 host must be written in brackets"));
  }
  if (port.empty()) return errors::Fail(ErrBadAddress.New(network, address, "missing port"));
  if (host.find('\0') != std::string_view::npos || port.find('\0') != std::string_view::npos) {
    return errors::Fail(ErrBadAddress.New(network, address, "address holds a NUL byte"));
  }
  plan.host = std::string(host);
  plan.port = std::string(port);
  plan.authority = std::string(address);
  return plan;
}

errors::Result<std::vector<Target>> Resolve(const Plan& plan) {
  if (plan.unix_socket) return std::vector<Target>{plan.unix_target};
  addrinfo hints{};
  hints.ai_family = plan.family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // An empty host means this machine, reached over loopback.
  const int rc = ::getaddrinfo(plan.host.empty() ? nullptr : plan.host.c_str(), plan.port.c_str(),
                               &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return errors::Fail(errors::Error::Errno(errno, "resolve " + plan.host));
    return errors::Fail(errors::Error::Plain(
        format::Sprintf("resolve %q: %s", plan.host, std::string(::gai_strerror(rc)))));
  }
  std::vector<Target> targets;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Target t;
    std::memcpy(&t.addr, ai->ai_addr, ai->ai_addrlen);
    t.len = ai->ai_addrlen;
    t.family = ai->ai_family;
    targets.push_back(t);
  }
  ::freeaddrinfo(list);
  if (targets.empty()) {
    return errors::Fail(errors::Error::Plain(format::Sprintf("resolve %q: no address", plan.host)));
  }
  return targets;
}

// One connection attempt to one address, waiting at most until `deadline`.
errors::Result<base::UniqueFd> ConnectOnce(const Target& target, Clock::time_point deadline) {
  base::UniqueFd fd(::socket(target.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return errors::Fail(errors::Error::Errno(errno, "socket"));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target.addr), target.len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EINPROGRESS) return errors::Fail(errors::Error::Errno(errno, "connect"));
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return errors::Fail(errors::Error::Errno(ETIMEDOUT, "connect"));
      pollfd p{fd.get(), POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errors::Fail(errors::Error::Errno(errno, "poll"));
      if (n > 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      return errors::Fail(errors::Error::Errno(errno, "getsockopt"));
    }
    if (err != 0) return errors::Fail(errors::Error::Errno(err, "connect"));
  }
  if (target.family == AF_INET || target.family == AF_INET6) {
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

}  // namespace

errors::Result<std::shared_ptr<grpc::Channel>> Dial(std::string_view network,
                                                    std::string_view address,
                                                    std::chrono::milliseconds timeout) {
  auto plan = MakePlan(network, address);
  if (!plan) return errors::Fail(plan.error());

  const auto deadline = Clock::now() + timeout;
  // Between attempts we wait, doubling the pause up to one second: nothing can wake us when the
  // daemon starts listening, so a retry is the only way to notice it.
  auto pause = std::chrono::milliseconds(50);
  errors::Error last;
  base::UniqueFd fd;
  while (fd.get() < 0) {
    auto targets = Resolve(*plan);
    if (targets) {
      for (const Target& target : *targets) {
        auto conn = ConnectOnce(target, deadline);
        if (conn) {
          fd = std::move(*conn);
          break;
        }
        last = conn.error();
      }
    } else {
      last = targets.error();
    }
    if (fd.get() >= 0) break;
    const auto now = Clock::now();
    if (now >= deadline) {
      return errors::Fail(ErrDialTimeout.Wrap(last, network, address, timeout));
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }

  grpc::ChannelArguments args;
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, plan->authority);
  const std::string target = std::string(network) + ":" + std::string(address);
  // The channel takes the connected socket over and closes it. It is bound to this one
  // connection: it has no connectivity state to wait on and never reconnects, which suits a
  // program that makes one call and exits.
  return grpc::CreateCustomInsecureChannelFromFd(target, fd.Release(), args);
}

}  // namespace quorle::quorlectl::cmd
