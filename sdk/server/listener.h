// Listening sockets that quorle's RPC servers serve on.
//
// quorled opens its listeners itself (so that it can report a bad address before serving, close
// them at shutdown, and remove the Unix socket files it made), then hands each accepted
// connection to its gRPC server. `Listener` is one such socket; `Serve` is the accept loop that
// feeds a `grpc::Server`; `Serving` runs that loop on a thread of its own and stops it when it
// goes out of scope.
//
// Networks: "unix" (a socket path; a leading "@" names an abstract socket), "tcp", "tcp4" and
// "tcp6" (host:port; an empty host listens on every address). "unixpacket" opens a SOCK_SEQPACKET
// socket, but gRPC's HTTP/2 transport needs a byte stream, so `Serve` refuses such a listener
// with ErrPacketListener rather than accepting connections it cannot speak on.
//
// A Listener is safe to use from several threads: typically one thread accepts (or serves) while
// another closes it at shutdown. The socket is non-blocking, so concurrent accepts never leave a
// thread stuck in accept(2) where Close cannot wake it.
#pragma once

#include <grpcpp/server.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "errors/error.h"

namespace quorle::server {

// A listener that could not be opened, filled with the network and the address; wraps the cause
// ("bind: address already in use").
inline const errors::Kind ErrListen = errors::NewKind("listen %s %s");
// Accept or Close on a listener already closed.
inline const errors::Kind ErrListenerClosed = errors::NewKind("use of closed network connection");
// The network is not one Listen knows, filled with the network.
inline const errors::Kind ErrUnknownNetwork = errors::NewKind("unknown network %s");
// Serve on a "unixpacket" listener, filled with the address.
inline const errors::Kind ErrPacketListener = errors::NewKind(
    "cannot serve gRPC on unixpacket listener %s: HTTP/2 needs a stream socket, use unix");

class Listener {
 public:
  // Opens a listening socket. A Unix socket path that already exists is refused ("bind: address
  // already in use"), as it may belong to another live server.
  static errors::Result<std::unique_ptr<Listener>> Listen(std::string_view network,
                                                          std::string_view address);

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Closes the listener if still open.
  ~Listener();

  // Waits for the next connection and returns its socket, which the caller then owns. Fails with
  // ErrListenerClosed once Close has been called (also when Close runs while it waits), or with
  // the accept error. Interrupted and aborted accepts are retried; running out of file
  // descriptors or memory is waited out with a growing pause (5 ms up to 1 s).
  errors::Result<int> Accept();

  // Stops the listener: wakes a waiting Accept, closes the socket and removes the Unix socket file
  // this listener created (if it is still that file). A second Close fails with ErrListenerClosed.
  errors::Error Close();

  const std::string& network() const { return network_; }
  // The bound address: the socket path, or host:port with the port actually bound (for port 0).
  const std::string& address() const { return address_; }

 private:
  Listener(std::string network, std::string address, int fd, int wake_fd);

  const std::string network_;
  std::string address_;
  const int fd_;
  const int wake_fd_;  // an eventfd: written by Close to wake Accept
  // The Unix socket file to remove on Close, with its identity when bound.
  std::string unlink_path_;
  dev_t unlink_dev_ = 0;
  ino_t unlink_ino_ = 0;

  base::Mutex mu_;
  std::condition_variable idle_;  // signalled when accepting_ drops to 0
  bool closed_ GUARDED_BY(mu_) = false;
  int accepting_ GUARDED_BY(mu_) =
      0;  // Accept calls in progress; the socket is closed only when none is
};

// Serves `server` on `listener`, handing every accepted connection to the server, until the
// listener is closed (returns an error of kind ErrListenerClosed) or fails (returns that error).
// `accepted`, when given, is told each connection's socket just before the server has it.
// `server` must have been started without listening ports of its own and outlive the call.
errors::Error Serve(grpc::Server* server, Listener* listener,
                    const std::function<void(int fd)>& accepted = nullptr);

// `Serve` on a thread of its own. Stopping closes the listener and waits for the thread; the
// destructor stops. Neither owns the server nor the listener; stop serving before shutting the
// server down, and keep the listener alive until then.
class Serving {
 public:
  Serving(grpc::Server* server, Listener* listener);
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  ~Serving();

  // Waits until serving ends and returns what Serve returned.
  errors::Error Wait();
  // Closes the listener and waits until serving ends.
  void Stop();

 private:
  Listener* listener_;
  base::Mutex mu_;
  std::condition_variable done_cv_;
  bool done_ GUARDED_BY(mu_) = false;
  errors::Error result_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace quorle::server
