/*
 * Runs a parse implementation as a gRPC server on a Unix socket until a signal stops it. RunDriver
 * turns the command line into options, builds the logger, and wraps the factory's implementation
 * in a DriverService whose handlers work on raw byte buffers. Ordinary methods decode a request,
 * call the implementation and encode its response, while a WireParser's Parse answer is passed on
 * as ready-made bytes. Both paths end in the same memory clean-up for large messages.
 */
#include "drivers/server/driver_server.h"

#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include "sdk/rpc/buffer.h"
#include "sdk/server/memory.h"

namespace quorle::drivers {

namespace {

// Hands memory back after a call that received or sent a large message. By now everything the
// call allocated is freed but the encoded answer, a block of its own that is unmapped once sent.
void AfterCall(const grpc::ByteBuffer& in, const grpc::ByteBuffer& out) {
  if (in.Length() >= server::kLargeMessage || out.Length() >= server::kLargeMessage) {
    server::ReleaseFreeMemory();
  }
}

}  // namespace

// impl has been moved from by the time the cast runs, so the cast reads impl_; this relies on
// impl_ being declared before wire_parser_. The raw pointer stays valid because impl_ shares
// ownership of the same object.
DriverService::DriverService(std::shared_ptr<protocol::Service> impl)
    : impl_(std::move(impl)), wire_parser_(dynamic_cast<WireParser*>(impl_.get())) {
  // In the order of the service description.
  Add(protocol::kNativeParse, &protocol::Service::NativeParse);
  if (wire_parser_ != nullptr) {
    HandleBytes(protocol::kParse.path,
                [this](grpc::ServerContext*, const grpc::ByteBuffer& in, grpc::ByteBuffer* out) {
                  grpc::Status status = ParseWire(in, out);
                  AfterCall(in, *out);
                  return status;
                });
  } else {
    Add(protocol::kParse, &protocol::Service::Parse);
  }
  Add(protocol::kVersion, &protocol::Service::Version);
}

template <class Request, class Response>
void DriverService::Add(rpc::Method<Request, Response> method,
                        Response (protocol::Service::*fn)(const Request&)) {
  // The status is OK whatever the implementation returns, so a parse failure reaches the caller
  // only through the response's own fields.
  Handler<Request, Response> handler = [this, fn](grpc::ServerContext*, const Request& request,
                                                  Response* response) {
    *response = ((*impl_).*fn)(request);
    return grpc::Status::OK;
  };
  HandleBytes(method.path,
              [handler = std::move(handler)](grpc::ServerContext* context,
                                             const grpc::ByteBuffer& in, grpc::ByteBuffer* out) {
                grpc::Status status = Serve(handler, context, in, out);
                AfterCall(in, *out);
                return status;
              });
}

// On either error return, out is left as it was; only a complete answer is swapped in.
grpc::Status DriverService::ParseWire(const grpc::ByteBuffer& in, grpc::ByteBuffer* out) {
  protocol::ParseRequest request;
  if (auto err = rpc::DecodeBuffer(in, &request)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, err.Text());
  }
  WireParse answer = wire_parser_->ParseWire(request);
  // Measured before the loop moves the strings away. A head of 10 bytes with a uast of 2147483640
  // totals 2147483650, above INT32_MAX (2147483647), and is refused.
  const size_t size = answer.head.size() + answer.uast.size();
  if (size > static_cast<size_t>(INT32_MAX)) {
    return grpc::Status(
        grpc::StatusCode::RESOURCE_EXHAUSTED,
        rpc::ErrTooLarge.New(protocol::ParseResponse::descriptor()->full_name(), size).Text());
  }
  // The pieces become the slices gRPC sends, without a copy: each slice owns its string.
  std::vector<grpc::Slice> slices;
  for (std::string* piece : {&answer.head, &answer.uast}) {
    if (piece->empty()) continue;
    // A short string may keep its bytes inside the object itself, so the string is moved to its
    // final heap address before data() is taken. The slice's destroy callback deletes it once the
    // last reference is gone.
    auto* owned = new std::string(std::move(*piece));
    slices.emplace_back(
        owned->data(), owned->size(), [](void* s) { delete static_cast<std::string*>(s); }, owned);
  }
  grpc::ByteBuffer tmp(slices.data(), slices.size());
  out->Swap(&tmp);
  return grpc::Status::OK;
}

errors::Result<DriverOptions> ParseDriverOptions(int argc, const char* const* argv) {
  DriverOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      return std::unexpected(ErrDriverUsage.New(format::Sprintf("unexpected argument %q", arg)));
    }
    arg.remove_prefix(2);
    std::string_view name = arg;
    std::string value;
    // Splits at the first equals sign only: --address=/tmp/a=b gives the value /tmp/a=b, and
    // --log-fields= gives an empty one. Without an equals sign the next argument is the value,
    // even if it starts with dashes.
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return std::unexpected(
          ErrDriverUsage.New(format::Sprintf("option --%s needs a value", name)));
    }
    // A repeated option overwrites the earlier value, so the last one wins.
    if (name == "log-level") {
      opts.log_level = value;
    } else if (name == "log-format") {
      opts.log_format = value;
    } else if (name == "log-fields") {
      opts.log_fields = value;
    } else if (name == "network") {
      opts.network = value;
    } else if (name == "address") {
      opts.address = value;
    } else {
      return std::unexpected(ErrDriverUsage.New(format::Sprintf("unknown option --%s", name)));
    }
  }
  return opts;
}

int RunDriver(int argc, const char* const* argv, const ServiceFactory& make_service) {
  auto opts = ParseDriverOptions(argc, argv);
  if (!opts) {
    std::cerr << opts.error().Text() << "\n";
    return 2;
  }
  auto log = server::LoggerFactory{opts->log_level, opts->log_fields, opts->log_format}.New();
  if (!log) {
    std::cerr << "invalid logger configuration: " << log.error().Text() << "\n";
    return 1;
  }
  if (opts->network != "unix") {
    (*log)->Errorf("unsupported network %q", opts->network);
    return 1;
  }
  server::ReuseFreeMemory();
  // The signals are blocked before gRPC starts its threads, so that only the waiter below
  // receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Threads inherit this mask, and a signal that arrives during start-up stays pending until
  // sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Declared before the server, so destroyed after it: the server keeps only a pointer to the
  // service.
  DriverService service(make_service(*log));
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + opts->address, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  builder.SetMaxSendMessageSize(INT_MAX);
  builder.SetMaxReceiveMessageSize(INT_MAX);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    (*log)->Errorf("cannot listen on %s", opts->address);
    return 1;
  }
  (*log)->Infof("server listening in %s (%s)", opts->address, opts->network);
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    (*log)->Infof("signal received, stopping");
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  });
  server->Wait();
  // Wait can return while Shutdown is still finishing on the waiter, which uses server, set and
  // log by reference. Joining keeps them alive until it ends, and destroying a joinable thread
  // would terminate the process.
  waiter.join();
  unlink(opts->address.c_str());
  return 0;
}

}  // namespace quorle::drivers
