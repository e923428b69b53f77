// Unary gRPC methods in quorle's wire form: the server side (`Service`) and the client side
// (`Client`) of every protocol quorle speaks.
//
// A protocol names each of its methods once as a `Method`, its full path with its request and
// response types (sdk/protocol/protocol.h, sdk/control/control.h). Payloads never go through
// gRPC's protobuf glue: requests and responses are byte buffers, decoded and encoded by quorle's
// wire code (wire.h), so any bytes in a string field travel, Duration and Timestamp fields are
// always written, and a malformed payload is refused with the error naming its fault. A method
// may also take its payload as bytes, for passing a message on without decoding it.
//
// A Service is a gRPC service like any other: a class derived from it adds its methods in its
// constructor and is registered with a grpc::ServerBuilder; each call reaches the handler with
// its own ServerContext (deadline, cancellation, metadata). A Client holds one connection and is
// safe for concurrent calls; so is a registered Service, if its handlers are.
#pragma once

#include <google/protobuf/arena.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <string>

#include "errors/error.h"
#include "sdk/rpc/buffer.h"

namespace quorle::rpc {

// A unary method: its full path ("/package.Service/Method") and the messages it carries. gRPC
// keeps the path's pointer for the life of a service: it must be a string literal.
template <class Request, class Response>
struct Method {
  using RequestType = Request;
  using ResponseType = Response;
  const char* path;
};

// A failed call, filled with the status code's name ("Unavailable") and the status message.
inline const errors::Kind ErrRPC = errors::NewKind("rpc error: code = %s desc = %s");

// The name of a status code: "OK", "Canceled", "DeadlineExceeded", ..., or "Code(%d)". The code
// is a number: a peer may send any, and a grpc::StatusCode holding one outside the range of its
// enumerators is undefined behaviour.
std::string CodeName(int code);

// The error of a failed call (`ErrRPC`), or the empty error for an OK status.
errors::Error StatusError(const grpc::Status& status);

// One unary call's payloads: decodes `in` into a Request, runs `handler(request, &response)`, and
// encodes the response into `out` when it returned OK; the call's status. A request that does not
// decode gives status INTERNAL with the decoding error's text, without running `handler`; a
// response over 2 GiB gives RESOURCE_EXHAUSTED.
template <class Request, class Response, class F>
grpc::Status Answer(const grpc::ByteBuffer& in, grpc::ByteBuffer* out, F&& handler) {
  Request request;
  if (auto err = DecodeBuffer(in, &request)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, err.Text());
  }
  Response response;
  grpc::Status status = handler(request, &response);
  if (!status.ok()) return status;
  if (auto err = EncodeBuffer(response, out)) {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, err.Text());
  }
  return grpc::Status::OK;
}

class Service : public grpc::Service {
 public:
  // A handler of a method taking bytes: fills `response` and returns the call's status.
  using BytesHandler = std::function<grpc::Status(
      grpc::ServerContext* context, const grpc::ByteBuffer& request, grpc::ByteBuffer* response)>;

  template <class Request, class Response>
  using Handler = std::function<grpc::Status(grpc::ServerContext* context, const Request& request,
                                             Response* response)>;

 protected:
  // Adds a method whose handler reads and writes the payloads itself. A response that is not a
  // valid byte buffer after an OK status is sent as an empty message.
  void HandleBytes(const char* path, BytesHandler handler);

  // Adds a method whose request is decoded before the handler runs and whose response is encoded
  // after it returned OK. A request that does not decode fails the call with status INTERNAL and
  // the decoding error's text, without calling the handler; a response over 2 GiB fails it with
  // RESOURCE_EXHAUSTED.
  template <class Request, class Response>
  void Handle(Method<Request, Response> method, Handler<Request, Response> handler) {
    HandleBytes(method.path,
                [handler = std::move(handler)](grpc::ServerContext* context,
                                               const grpc::ByteBuffer& in, grpc::ByteBuffer* out) {
                  return Serve(handler, context, in, out);
                });
  }

  // One call of a method added by Handle (see Answer). For a derived service that wraps its
  // calls in something of its own.
  template <class Request, class Response>
  static grpc::Status Serve(const Handler<Request, Response>& handler, grpc::ServerContext* context,
                            const grpc::ByteBuffer& in, grpc::ByteBuffer* out) {
    return Answer<Request, Response>(in, out, [&](const Request& request, Response* response) {
      return handler(context, request, response);
    });
  }

  // The same, calling a member function of the derived service:
  //   Handle(protocol::kParse, this, &DriverService::Parse);
  template <class Impl, class Request, class Response>
  void Handle(Method<Request, Response> method, Impl* impl,
              grpc::Status (Impl::*fn)(grpc::ServerContext*, const Request&, Response*)) {
    Handle<Request, Response>(
        method, [impl, fn](grpc::ServerContext* context, const Request& request,
                           Response* response) { return (impl->*fn)(context, request, response); });
  }

 private:
  // Methods added so far; gRPC knows a method by its index.
  int methods_added_ = 0;
};

// Options for an arena that answers are decoded on: its blocks grow to 1 MiB, so that a tree of
// megabytes takes few of them.
inline google::protobuf::ArenaOptions AnswerArenaOptions() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 64 << 10;
  options.max_block_size = 1 << 20;
  return options;
}

class Client {
 public:
  explicit Client(std::shared_ptr<grpc::ChannelInterface> channel) : channel_(std::move(channel)) {}

  // Sends `request` as it is and receives the answer's bytes; the call's status.
  grpc::Status CallBytes(const char* path, grpc::ClientContext* context,
                         const grpc::ByteBuffer& request, grpc::ByteBuffer* response) const;

  // The same without waiting, on `queue`: once the answer is in `response` and the call's status
  // in `status`, `tag` comes out of the queue. `context`, `request`, `response` and `status`
  // must stay valid until then.
  void CallBytesOn(grpc::CompletionQueue* queue, const char* path, grpc::ClientContext* context,
                   const grpc::ByteBuffer& request, grpc::ByteBuffer* response,
                   grpc::Status* status, void* tag) const;

  // Encodes the request, calls, and decodes the answer into `response`; the call's status. An
  // answer that does not decode gives status INTERNAL with the decoding error's text.
  template <class Request, class Response>
  grpc::Status Call(Method<Request, Response> method, grpc::ClientContext* context,
                    const Request& request, Response* response) const {
    grpc::ByteBuffer in, out;
    if (auto err = EncodeBuffer(request, &in)) {
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, err.Text());
    }
    grpc::Status status = CallBytes(method.path, context, in, &out);
    if (!status.ok()) return status;
    if (auto err = DecodeBuffer(out, response)) {
      return grpc::Status(grpc::StatusCode::INTERNAL, err.Text());
    }
    return grpc::Status::OK;
  }

  // The same, with a failed call as its error ("rpc error: code = ... desc = ...").
  template <class Request, class Response>
  errors::Result<Response> Call(Method<Request, Response> method, grpc::ClientContext* context,
                                const Request& request) const {
    Response response;
    if (grpc::Status status = Call(method, context, request, &response); !status.ok()) {
      return errors::Fail(StatusError(status));
    }
    return response;
  }

  // The same into a message made on `arena` (see AnswerArenaOptions), which owns it and everything
  // in it. For a client that decodes many large answers: a tree of thousands of nodes decodes
  // several times faster on an arena than into a message of its own, which allocates and frees
  // every node, string and position apart.
  template <class Request, class Response>
  errors::Result<Response*> Call(Method<Request, Response> method, grpc::ClientContext* context,
                                 const Request& request, google::protobuf::Arena* arena) const {
    auto* response = google::protobuf::Arena::CreateMessage<Response>(arena);
    if (grpc::Status status = Call(method, context, request, response); !status.ok()) {
      return errors::Fail(StatusError(status));
    }
    return response;
  }

  grpc::ChannelInterface* channel() const { return channel_.get(); }

 private:
  std::shared_ptr<grpc::ChannelInterface> channel_;
};

}  // namespace quorle::rpc
