// Unary gRPC methods that speak quorle's wire form.
//
// `UnaryService` is a gRPC service made of unary methods, each a handler from a decoded request
// to a response. Payloads are decoded by `rpc::Decode` rather than by gRPC's protobuf glue, so a
// malformed request fails the call with status INTERNAL and the decoding error's text ("proto:
// wrong wireType = 0 for field Content"), and the handler is not called. Responses are encoded
// with every Duration and Timestamp field written.
//
// `Invoke` is the client side of one unary call: the request encoded the same way, the response
// decoded by `rpc::Decode`, a failed call turned into an `ErrRPC` error. `UnaryChannel` makes
// such calls on the connection it holds.
//
// A UnaryService is safe for concurrent calls once registered; its handlers must be too.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <string_view>

#include "errors/error.h"
#include "sdk/rpc/wire.h"

namespace quorle::rpc {

// A failed call, filled with the status code's name ("Unavailable") and the status message.
inline const errors::Kind ErrRPC = errors::NewKind("rpc error: code = %s desc = %s");

// The name of a status code: "OK", "Canceled", "DeadlineExceeded", ..., or "Code(%d)".
std::string CodeName(grpc::StatusCode code);

// The error of a failed call (`ErrRPC`), or the empty error for an OK status.
errors::Error StatusError(const grpc::Status& status);

// Decodes a received payload; the buffer is left as it was.
errors::Error DecodeBuffer(const grpc::ByteBuffer& buffer, google::protobuf::Message* msg);

// A message whose wire form exceeds 2 GiB, filled with its type name and size.
inline const errors::Kind ErrTooLarge =
    errors::NewKind("proto: %s of %d bytes is too large to send");

// Encodes `msg` (see `Encode`) into `buffer`; fails only for a message over 2 GiB.
errors::Error EncodeBuffer(const google::protobuf::Message& msg, grpc::ByteBuffer* buffer);

class UnaryService : public grpc::Service {
 public:
  template <class Request, class Response>
  using Handler = std::function<errors::Result<Response>(grpc::ServerContext*, const Request&)>;

  // Adds a unary method. `path` is the full method path ("/package.Service/Method") and must
  // live as long as the service (gRPC keeps the pointer): pass a string literal. A handler's error
  // fails the call with status UNKNOWN and the error's text. Call before the service is
  // registered with a server.
  template <class Request, class Response>
  void AddUnary(const char* path, Handler<Request, Response> handler) {
    using Method =
        grpc::internal::RpcMethodHandler<UnaryService, grpc::ByteBuffer, grpc::ByteBuffer>;
    AddMethod(new grpc::internal::RpcServiceMethod(
        path, grpc::internal::RpcMethod::NORMAL_RPC,
        new Method(
            [handler = std::move(handler)](UnaryService*, grpc::ServerContext* context,
                                           const grpc::ByteBuffer* in,
                                           grpc::ByteBuffer* out) -> grpc::Status {
              Request request;
              if (auto err = DecodeBuffer(*in, &request)) {
                return grpc::Status(grpc::StatusCode::INTERNAL, err.Text());
              }
              errors::Result<Response> response = handler(context, request);
              if (!response) {
                return grpc::Status(grpc::StatusCode::UNKNOWN, response.error().Text());
              }
              if (auto err = EncodeBuffer(*response, out)) {
                return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, err.Text());
              }
              return grpc::Status::OK;
            },
            this)));
  }

  // Adds a unary method that calls `method` on `impl` ("AddUnary(kParsePath, impl,
  // &ProtocolServiceServer::Parse)"), as above. The service keeps `impl` alive.
  template <class Impl, class Request, class Response>
  void AddUnary(const char* path, std::shared_ptr<Impl> impl,
                errors::Result<Response> (Impl::*method)(grpc::ServerContext*, const Request&)) {
    AddUnary<Request, Response>(path, [impl = std::move(impl), method](grpc::ServerContext* context,
                                                                       const Request& request) {
      return ((*impl).*method)(context, request);
    });
  }
};

// Runs one unary call of the method at `path` on `channel` and returns the decoded response, or
// the call's failure (`ErrRPC`), or the response's decoding error.
template <class Response, class Request>
errors::Result<Response> Invoke(grpc::ChannelInterface* channel, const char* path,
                                grpc::ClientContext* context, const Request& request) {
  grpc::ByteBuffer in;
  grpc::ByteBuffer out;
  if (auto err = EncodeBuffer(request, &in)) return errors::Fail(err);
  grpc::internal::RpcMethod method(path, grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::Status status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel, method, context, in, &out);
  if (!status.ok()) return errors::Fail(StatusError(status));
  Response response;
  if (auto err = DecodeBuffer(out, &response)) return errors::Fail(err);
  return response;
}

// One connection that unary calls are made on; a protocol's client stub derives from it and
// turns each of its methods into one `Call`. Safe for concurrent calls.
class UnaryChannel {
 public:
  explicit UnaryChannel(std::shared_ptr<grpc::ChannelInterface> channel)
      : channel_(std::move(channel)) {}

  // Runs one call of the method at `path` (see `Invoke`).
  template <class Response, class Request>
  errors::Result<Response> Call(const char* path, grpc::ClientContext* context,
                                const Request& request) const {
    return Invoke<Response>(channel_.get(), path, context, request);
  }

 private:
  std::shared_ptr<grpc::ChannelInterface> channel_;
};

}  // namespace quorle::rpc
