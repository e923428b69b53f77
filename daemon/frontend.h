// Frontend: quorled's gRPC server, behind both of its listeners.
//
// One grpc::Server serves the parse listener (the parse protocol) and the control listener (the
// control protocol); both also answer the standard health checks and server reflection. A call
// that asks for a method of the other listener's protocol is refused as a method this server does
// not have (UNIMPLEMENTED), just as two servers would refuse it.
//
// Why one server, on gRPC's asynchronous API, with one thread per completion queue: every thread
// that waits in gRPC takes its turn at polling the process's sockets, and gRPC hands that turn
// from thread to thread at every wake-up. With the callback API and a server per listener, many
// threads waited, and a relayed request paid a thread hand-off for each of its legs: about a
// quarter of quorled's CPU time per request went to switching threads. Here every call, and the
// driver call made for it, completes on the queue the call came in on, and each queue has
// exactly one thread; on a small machine there is one queue, so only one thread ever polls.
// Handlers never block that thread: what may wait (a driver's install, reading containers'
// states, killing an instance) runs on a thread of its own.
//
// Health: every service of a listener, and the server as a whole (the empty name), is SERVING
// until SetServing(false); a Watch hears the change. A name the listener does not serve is
// NOT_FOUND to Check and SERVICE_UNKNOWN to Watch.
//
// The frontend must outlive its listeners' accept loops (Serve). Destroying it stops the server,
// ending every call still open; the pools must have been stopped first, so that no request still
// waits for an instance. Serve and SetServing are safe to call from any thread.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "daemon/control_service.h"
#include "daemon/reflection.h"
#include "daemon/server_call.h"
#include "daemon/service.h"
#include "errors/error.h"
#include "sdk/server/listener.h"

namespace quorle::daemon {

// The server could not be built, filled with the reason.
inline const errors::Kind ErrFrontend = errors::NewKind("cannot start the gRPC server: %s");

class Frontend {
 public:
  // Limits of a message received or sent, in bytes (also on the control listener).
  struct Limits {
    int max_receive_message_size;
    int max_send_message_size;
  };

  Frontend(ParseService& parse, ControlService& control, Limits limits);
  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;
  ~Frontend();

  // Builds and starts the server with `queues` completion queues, each with its thread.
  errors::Error Start(int queues);

  // Hands every connection accepted on `listener` to the server, as the parse listener's or the
  // control listener's, until the listener is closed (ErrListenerClosed) or fails.
  errors::Error Serve(server::Listener* listener, bool control);

  // The health of every service; true until shutdown begins.
  void SetServing(bool serving);

  // The number of completion queues for a machine with `cores` cores: one per four cores.
  static int QueuesFor(unsigned cores);

 private:
  class Watch;
  class ReflectionStream;

  // Asks for the next call on `queue`.
  void Await(grpc::ServerCompletionQueue* queue);
  // A call has come in: serves it by its method and its listener.
  void Arrived(ServerCall* call);
  // A call whose one request has been read.
  void Unary(ServerCall* call, bool control);
  // A control call, on a thread of its own.
  void Control(ServerCall* call);
  // Whether the call came in on the control listener.
  bool FromControl(ServerCall* call);
  // The health of service `name` on a listener: SERVING, NOT_SERVING, or SERVICE_UNKNOWN.
  int HealthOf(const std::string& name, bool control) const;

  ParseService& parse_;
  ControlService& control_;
  const Limits limits_;
  const Reflection parse_reflection_;
  const Reflection control_reflection_;
  grpc::AsyncGenericService service_;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::thread> threads_;  // one per queue, polling it
  CallCount calls_;

  std::atomic<bool> serving_{true};

  base::Mutex mu_;
  // Whether the connection on each socket came from the control listener, by file descriptor.
  // Written by an accept loop before it hands the socket to gRPC; a descriptor is reused only
  // after gRPC closed its connection, when no call of that connection is left.
  std::vector<bool> control_fds_ GUARDED_BY(mu_);
  std::set<Watch*> watches_ GUARDED_BY(mu_);  // health watches still open
};

}  // namespace quorle::daemon
