// A call served on gRPC's asynchronous API, as quorled's handlers see it.
//
// quorled serves every call from completion queues, each polled by one thread of its own (see
// frontend.h). A `Step` is what a handler gives gRPC as the tag of an operation: when the operation
// completes, the queue's thread runs it with the operation's outcome. A `ServerCall` is one call
// from a caller: gRPC's context and stream for it, and the handler (a `CallHandler`) serving it.
//
// A call's life: it is requested before it arrives; once it arrives its handler reads, writes and
// finally calls Finish exactly once. The call deletes itself, and its handler with it, when both
// the finish has completed and gRPC has reported the call done. Finish may be called on any thread
// (a handler may learn its answer on a thread of the driver pool); after it returns, neither the
// call nor its handler may be touched by that thread, since the queue's thread may already have
// deleted them. Everything else a call does runs on its queue's thread.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <utility>

#include "base/mutex.h"

namespace quorle::daemon {

// An operation's completion: runs on the thread of the queue the operation was started on, with
// whether it succeeded. Not copied: gRPC holds its address.
class Step {
 public:
  explicit Step(std::function<void(bool ok)> fn) : fn_(std::move(fn)) {}
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

  void Run(bool ok) { fn_(ok); }

 private:
  const std::function<void(bool)> fn_;
};

// What serves one call, owned by it.
class CallHandler {
 public:
  virtual ~CallHandler() = default;
  // The caller gave up (cancelled, or its deadline passed), on the queue's thread; operations
  // started on the call fail from now on. It may come after the handler finished the call.
  virtual void Cancelled() {}
};

// The calls of a server that are not deleted yet, requested ones included: a server's queues may
// be shut down only once none is left that could start an operation on them. Safe for concurrent
// use.
class CallCount {
 public:
  void Add();
  void Remove();
  // Waits until no call is left.
  void WaitForNone();

 private:
  base::Mutex mu_;
  std::condition_variable none_;
  int live_ GUARDED_BY(mu_) = 0;
};

class ServerCall {
 public:
  // `arrived` runs once the call has come in (true) or when the server stops before it did
  // (false: the call is then deleted as soon as `arrived` returns). The call counts itself in
  // `count` until it is deleted.
  ServerCall(grpc::ServerCompletionQueue* queue, CallCount* count,
             std::function<void(ServerCall*, bool)> arrived);
  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;

  // Asks `service` for the next call, delivered to this object.
  void Request(grpc::AsyncGenericService& service);

  grpc::GenericServerContext& context() { return context_; }
  grpc::ServerCompletionQueue* queue() const { return queue_; }

  // The handler that serves the call from now on; the call owns it.
  void Serve(std::unique_ptr<CallHandler> handler) { handler_ = std::move(handler); }

  // Reads the call's one request (a unary call's, or a server stream's) into request(), then runs
  // `then` with whether there was one.
  void ReadRequest(std::function<void(bool ok)> then);
  const grpc::ByteBuffer& request() const { return request_; }

  // Reads the caller's next message into `message`; `step` runs with false when there is none
  // (the caller has sent everything, or gave up). One read at a time.
  void Read(grpc::ByteBuffer* message, Step* step) { stream_.Read(message, step); }
  // Sends one message of a streaming answer; `step` runs with false once the call is gone. One
  // write at a time; `message` must stay as it is until `step` runs.
  void Write(const grpc::ByteBuffer& message, Step* step) {
    stream_.Write(message, grpc::WriteOptions(), step);
  }

  // Ends the call with `status`; a unary call's OK status goes with Answer instead. Finish or
  // Answer exactly once per call, on any thread.
  void Finish(const grpc::Status& status);
  // Ends the call with status OK, sending `answer` first.
  void Answer(grpc::ByteBuffer answer);

 private:
  ~ServerCall() = default;
  // Deletes the call, then takes it off the count.
  void Delete();
  void Arrived(bool ok);
  void Done();
  void Finished();
  void DeleteWhenOver();

  grpc::ServerCompletionQueue* const queue_;
  CallCount* const count_;
  const std::function<void(ServerCall*, bool)> arrived_fn_;
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_{&context_};
  grpc::ByteBuffer request_;
  grpc::ByteBuffer answer_;
  std::function<void(bool)> then_;  // after ReadRequest
  Step request_read_{[this](bool ok) { then_(ok); }};
  Step arrived_{[this](bool ok) { Arrived(ok); }};
  Step done_{[this](bool) { Done(); }};
  Step finished_{[this](bool) { Finished(); }};
  // Both are set on the queue's thread only.
  bool done_seen_ = false;
  bool finish_seen_ = false;
  // Last, so that it goes first: a handler may read the call's request as it goes.
  std::unique_ptr<CallHandler> handler_;
};

}  // namespace quorle::daemon
