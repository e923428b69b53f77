/*
 * Carries unary calls as raw byte buffers on both sides of gRPC. `HandleBytes` registers a handler
 * under a path on the server; `CallBytes` makes a blocking call, and `CallBytesOn` starts one that
 * finishes on a completion queue. Serialization is left to the callers, and `StatusError` turns a
 * failed gRPC status into an ErrRPC error.
 */
#include "sdk/rpc/unary.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include "base/format/format.h"

namespace quorle::rpc {

// The names are indexed by the numeric status code, so their order must not change. A code outside
// the table, such as 17 or -1, gives "Code(17)" or "Code(-1)".
std::string CodeName(int code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return format::Sprintf("Code(%d)", code);
}

errors::Error StatusError(const grpc::Status& status) {
  // An OK status maps to the empty error, which tests as false.
  if (status.ok()) return {};
  return ErrRPC.New(CodeName(status.error_code()), status.error_message());
}

// gRPC's generic method plumbing lives in its `internal` namespace; it is used here and nowhere
// else in quorle.
void Service::HandleBytes(const char* path, BytesHandler handler) {
  using Method = grpc::internal::RpcMethodHandler<Service, grpc::ByteBuffer, grpc::ByteBuffer>;
  ++methods_added_;
  // Ownership is handed over: the service takes the method, and the method takes its handler.
  AddMethod(new grpc::internal::RpcServiceMethod(
      path, grpc::internal::RpcMethod::NORMAL_RPC,
      new Method(
          [handler = std::move(handler)](Service*, grpc::ServerContext* context,
                                         const grpc::ByteBuffer* in,
                                         grpc::ByteBuffer* out) -> grpc::Status {
            grpc::Status status = handler(context, *in, out);
            // A failed status is returned without touching `out`.
            if (status.ok() && !out->Valid()) {
              // gRPC sends nothing for an invalid buffer; an empty message is what was meant.
              grpc::ByteBuffer empty(nullptr, 0);
              out->Swap(&empty);
            }
            return status;
          },
          this)));
}

// Returns without waiting. `context`, `response` and `status` must live until `tag` comes out of
// `queue`, since gRPC fills them in before that.
void Client::CallBytesOn(grpc::CompletionQueue* queue, const char* path,
                         grpc::ClientContext* context, const grpc::ByteBuffer& request,
                         grpc::ByteBuffer* response, grpc::Status* status, void* tag) const {
  grpc::GenericStub stub(channel_);
  // The reader lives in the call's arena, which gRPC frees with the call.
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader =
      stub.PrepareUnaryCall(context, path, request, queue);
  // The call has to be started before Finish is requested.
  reader->StartCall();
  reader->Finish(response, status, tag);
}

// Blocks until the call has ended; a deadline set on `context` limits the wait.
grpc::Status Client::CallBytes(const char* path, grpc::ClientContext* context,
                               const grpc::ByteBuffer& request, grpc::ByteBuffer* response) const {
  grpc::internal::RpcMethod method(path, grpc::internal::RpcMethod::NORMAL_RPC);
  return grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel_.get(), method, context, request, response);
}

}  // namespace quorle::rpc
