// The least that one more gRPC hop costs: a relay that takes every call on gRPC's asynchronous
// API, passes the request's bytes to a driver and its answer back, and does all of it on one
// thread polling one completion queue. It checks nothing, lends no instance and logs nothing.
// parse_bench measures it beside quorled, in front of the same driver, so that the record shows
// how much of the time quorled adds is gRPC's own work for the extra hop on this machine.
//
//   relay_floor <listen socket> <driver socket>
//
// It serves until it is killed.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// One relayed call, which is also its own completion-queue tag: each completion moves it on.
struct Call {
  enum class Step { kRequested, kRead, kAnswered, kFinished };
  Step step = Step::kRequested;
  grpc::GenericServerContext server_context;
  grpc::GenericServerAsyncReaderWriter stream{&server_context};
  grpc::ByteBuffer request;
  grpc::ByteBuffer answer;
  grpc::ClientContext driver_context;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> driver_call;
  grpc::Status status;
};

int Main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: relay_floor <listen socket> <driver socket>\n");
    return 2;
  }
  const std::string listen = argv[1], driver = argv[2];
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  grpc::GenericStub stub(
      grpc::CreateCustomChannel("unix:" + driver, grpc::InsecureChannelCredentials(), args));
  grpc::AsyncGenericService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + listen, grpc::InsecureServerCredentials());
  builder.SetMaxReceiveMessageSize(-1);
  builder.RegisterAsyncGenericService(&service);
  std::unique_ptr<grpc::ServerCompletionQueue> queue = builder.AddCompletionQueue();
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "relay_floor: cannot listen on %s\n", listen.c_str());
    return 1;
  }

  auto await_call = [&] {
    auto* call = new Call;
    service.RequestCall(&call->server_context, &call->stream, queue.get(), queue.get(), call);
  };
  await_call();
  void* tag = nullptr;
  bool ok = false;
  while (queue->Next(&tag, &ok)) {
    auto* call = static_cast<Call*>(tag);
    switch (call->step) {
      case Call::Step::kRequested:
        if (!ok) {  // the server is shutting down
          delete call;
          break;
        }
        await_call();
        call->step = Call::Step::kRead;
        call->stream.Read(&call->request, call);
        break;
      case Call::Step::kRead:
        if (!ok) {  // the caller sent no request
          call->step = Call::Step::kFinished;
          call->stream.Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"), call);
          break;
        }
        call->step = Call::Step::kAnswered;
        call->driver_call = stub.PrepareUnaryCall(
            &call->driver_context, call->server_context.method(), call->request, queue.get());
        call->driver_call->StartCall();
        call->driver_call->Finish(&call->answer, &call->status, call);
        break;
      case Call::Step::kAnswered:
        call->step = Call::Step::kFinished;
        if (call->status.ok()) {
          call->stream.WriteAndFinish(call->answer, grpc::WriteOptions(), grpc::Status::OK, call);
        } else {
          call->stream.Finish(call->status, call);
        }
        break;
      case Call::Step::kFinished:
        delete call;
        break;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
