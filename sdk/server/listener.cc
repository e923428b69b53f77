/*
 * Opens stream and packet sockets for five network names and feeds accepted connections to a gRPC
 * server. Listener::Listen picks ListenUnix or ListenTcp, which fill a Bound, and builds a
 * Listener from it. Accept polls the socket together with an eventfd; Close writes to the eventfd,
 * waits until no Accept is running and only then closes the socket. Serve loops over Accept, and
 * Serving runs that loop on its own thread, which Stop ends by closing the listener.
 */
#include "sdk/server/listener.h"

#include <arpa/inet.h>
#include <grpcpp/server_posix.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/format/format.h"
#include "base/unique_fd.h"

namespace quorle::server {
namespace {

// The path is set only when bind has made a socket file, so it stays empty for TCP and for
// abstract names.
struct Bound {
  base::UniqueFd fd;
  std::string address;
  std::string unlink_path;
};

errors::Error ListenUnix(int type, std::string_view path, Bound* out) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path must be shorter than sun_path to leave room for its terminator, which the zeroed
  // address supplies. Refusing an empty one also makes reading path[0] below valid.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return errors::Error::Errno(EINVAL, "bind");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  const bool abstract = path[0] == '@';
  // A leading '@' selects Linux's abstract namespace, where the name starts with a zero byte and
  // every counted byte belongs to it. The length therefore leaves out the terminator: "@ab" counts
  // 3 bytes, not 4.
  if (abstract) {
    addr.sun_path[0] = '\0';
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  }
  base::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return errors::Error::Errno(errno, "socket");
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return errors::Error::Errno(errno, "bind");
  }
  // Recorded only once bind has succeeded; before that, a file at this path would be someone
  // else's.
  if (!abstract) out->unlink_path = std::string(path);
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    // Saves errno before unlink can overwrite it.
    errors::Error err = errors::Error::Errno(errno, "listen");
    if (!abstract) ::unlink(out->unlink_path.c_str());
    return err;
  }
  out->fd = base::UniqueFd(fd.Release());
  out->address = std::string(path);
  return {};
}

// Treats every family but AF_INET as IPv6. The brackets keep the port apart from the address's own
// colons, so ListenTcp can read the result back.
std::string FormatAddress(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return format::Sprintf("%s:%d", text, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return format::Sprintf("[%s]:%d", text, ntohs(in6->sin6_port));
}

errors::Error ListenTcp(int family, std::string_view address, Bound* out) {
  // Splits at the last colon, so "[::1]:80" gives "[::1]" and "80", and the brackets are then
  // dropped. An IPv6 address needs them: a bare "::1" would be taken as host ":" with port "1".
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return errors::Error::Plain(format::Sprintf("address %s: missing port in address", address));
  }
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // An empty host is every address: IPv6 and IPv4 together for "tcp".
  bool dual_stack = false;
  if (host.empty()) {
    if (family == AF_INET) {
      host = "0.0.0.0";
    } else {
      host = "::";
      dual_stack = family == AF_UNSPEC;
    }
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV demands a numeric port, so a service name such as "http" fails the lookup.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return errors::Error::Plain(format::Sprintf("lookup %s: %s", host, ::gai_strerror(rc)));
  }
  // Only the first address found is used, and it is copied out because the list is freed before
  // bind.
  sockaddr_storage ss{};
  std::memcpy(&ss, list->ai_addr, list->ai_addrlen);
  socklen_t len = list->ai_addrlen;
  ::freeaddrinfo(list);

  base::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return errors::Error::Errno(errno, "socket");
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6) {
    // Set explicitly both ways, as the system default can differ. Only an empty host with "tcp"
    // accepts IPv4 here too.
    int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return errors::Error::Errno(errno, "bind");
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return errors::Error::Errno(errno, "listen");
  // Asks the kernel for the address really bound: with port 0 it picks a free port, which callers
  // learn from here.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    return errors::Error::Errno(errno, "getsockname");
  }
  out->address = FormatAddress(bound);
  out->fd = base::UniqueFd(fd.Release());
  return {};
}

}  // namespace

errors::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view network,
                                                           std::string_view address) {
  Bound bound;
  errors::Error err;
  if (network == "unix") {
    err = ListenUnix(SOCK_STREAM, address, &bound);
  } else if (network == "unixpacket") {
    err = ListenUnix(SOCK_SEQPACKET, address, &bound);
  } else if (network == "tcp") {
    err = ListenTcp(AF_UNSPEC, address, &bound);
  } else if (network == "tcp4") {
    err = ListenTcp(AF_INET, address, &bound);
  } else if (network == "tcp6") {
    err = ListenTcp(AF_INET6, address, &bound);
  } else {
    err = ErrUnknownNetwork.New(network);
  }
  if (err) return errors::Fail(ErrListen.Wrap(err, network, address));

  // From here to the constructor no Listener exists to clean up, so a failure has to remove the
  // socket file itself.
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    err = errors::Error::Errno(errno, "eventfd");
    if (!bound.unlink_path.empty()) ::unlink(bound.unlink_path.c_str());
    return errors::Fail(ErrListen.Wrap(err, network, address));
  }
  std::unique_ptr<Listener> l(
      new Listener(std::string(network), bound.address, bound.fd.Release(), wake.Release()));
  if (!bound.unlink_path.empty()) {
    struct stat st {};
    // Device and inode identify the file just created. If stat fails, the path is not kept and
    // Close leaves the file alone.
    if (::stat(bound.unlink_path.c_str(), &st) == 0) {
      l->unlink_path_ = bound.unlink_path;
      l->unlink_dev_ = st.st_dev;
      l->unlink_ino_ = st.st_ino;
    }
  }
  return l;
}

// Takes ownership of both descriptors: Close closes the socket, the destructor the eventfd.
Listener::Listener(std::string network, std::string address, int fd, int wake_fd)
    : network_(std::move(network)), address_(std::move(address)), fd_(fd), wake_fd_(wake_fd) {}

Listener::~Listener() {
  (void)Close();
  // Close leaves the eventfd open so that a racing Accept never polls a reused descriptor; by
  // now no other thread may use the listener.
  ::close(wake_fd_);
}

// On success the caller owns the returned descriptor, which is non-blocking and close-on-exec.
// Several threads may wait here at once.
errors::Result<int> Listener::Accept() {
  {
    // Checking closed_ and counting in happen under one lock, so Close either sees this call in
    // accepting_ or this call sees closed_.
    base::MutexLock lock(mu_);
    if (closed_) return errors::Fail(ErrListenerClosed.New());
    ++accepting_;
  }
  // Takes mu_ itself, so it must not be called with the lock held; the closed branch below counts
  // down by hand for that reason.
  auto leave = [this] {
    base::MutexLock lock(mu_);
    if (--accepting_ == 0) idle_.notify_all();
  };
  using std::chrono::milliseconds;
  milliseconds pause(0);
  while (true) {
    // Wait for a connection, for Close, or (after a shortage of descriptors) for the pause.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, pause.count() > 0 ? static_cast<int>(pause.count()) : -1);
    // An interrupted poll is no failure: it falls through to the closed check and then polls
    // again.
    if (n < 0 && errno != EINTR) {
      errors::Error err = errors::Error::Errno(errno, "poll");
      leave();
      return errors::Fail(err);
    }
    {
      // Checked before accepting, so Close wins over a waiting connection. Nothing reads the
      // eventfd, so it stays readable and wakes every waiting thread.
      base::MutexLock lock(mu_);
      if (closed_) {
        --accepting_;
        idle_.notify_all();
        return errors::Fail(ErrListenerClosed.New());
      }
    }
    if (n <= 0 || !(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    // Another thread may have taken the connection since poll returned. The socket is
    // non-blocking, so that shows up as EAGAIN and leads back to poll.
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn >= 0) {
      leave();
      return conn;
    }
    switch (errno) {
      case EINTR:
      case EAGAIN:
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        pause = std::min(pause.count() == 0 ? milliseconds(5) : pause * 2, milliseconds(1000));
        continue;
      default: {
        errors::Error err = errors::Error::Errno(errno, "accept");
        leave();
        return errors::Fail(err);
      }
    }
  }
}

// Only the first call does the work; later ones get ErrListenerClosed.
errors::Error Listener::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return ErrListenerClosed.New();
  closed_ = true;
  uint64_t one = 1;
  // A full counter still wakes the poll, so a failed write needs no handling.
  (void)::write(wake_fd_, &one, sizeof one);
  // The wait gives up mu_ so that each Accept can count itself out. Closing the socket earlier
  // could let its number be reused while a thread still polls it.
  lock.Wait(idle_, [this]() REQUIRES(mu_) { return accepting_ == 0; });
  errors::Error err;
  if (::close(fd_) != 0) err = errors::Error::Errno(errno, "close");
  if (!unlink_path_.empty()) {
    // The file is removed only if it is still the one Listen created; another process may have put
    // its own socket at that path.
    struct stat st {};
    if (::stat(unlink_path_.c_str(), &st) == 0 && st.st_dev == unlink_dev_ &&
        st.st_ino == unlink_ino_) {
      ::unlink(unlink_path_.c_str());
    }
  }
  return err;
}

// Returns only with an error, and closing the listener is the normal way out, reported as
// ErrListenerClosed. Packet sockets are refused because gRPC needs a byte stream.
errors::Error Serve(grpc::Server* server, Listener* listener,
                    const std::function<void(int fd)>& accepted) {
  if (listener->network() == "unixpacket") {
    return ErrPacketListener.New(listener->address());
  }
  while (true) {
    errors::Result<int> conn = listener->Accept();
    if (!conn) return conn.error();
    // Runs before gRPC takes the descriptor, so the callback may inspect it but must not close it.
    if (accepted) accepted(*conn);
    // gRPC owns the connection from here on.
    grpc::AddInsecureChannelFromFd(server, *conn);
  }
}

// The thread uses this object, the server and the listener, so all three must stay in place until
// it is joined.
Serving::Serving(grpc::Server* server, Listener* listener) : listener_(listener) {
  thread_ = std::thread([this, server] {
    errors::Error err = Serve(server, listener_);
    // Result and flag change under one lock, so a woken Wait finds both set.
    base::MutexLock lock(mu_);
    result_ = err;
    done_ = true;
    done_cv_.notify_all();
  });
}

Serving::~Serving() { Stop(); }

// Does not stop anything itself. The flag stays set, so later calls return the same result at
// once.
errors::Error Serving::Wait() {
  base::MutexLock lock(mu_);
  lock.Wait(done_cv_, [this]() REQUIRES(mu_) { return done_; });
  return result_;
}

// Closing wakes Accept, which ends Serve and lets the join finish. A second call is harmless: the
// Close error is ignored and the thread is no longer joinable.
void Serving::Stop() {
  (void)listener_->Close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quorle::server
