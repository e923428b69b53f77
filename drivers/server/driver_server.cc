#include "drivers/server/driver_server.h"

#include <google/protobuf/arena.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <iostream>
#include <string_view>
#include <thread>

#include "sdk/protocol/server.h"
#include "sdk/rpc/unary.h"

namespace quorle::drivers {
namespace {

// The parse protocol's three methods on `impl`; Parse on an arena for an ArenaParser.
class DriverService final : public rpc::UnaryService {
 public:
  explicit DriverService(std::shared_ptr<protocol::Service> impl) {
    AddUnary<protocol::NativeParseRequest, protocol::NativeParseResponse>(
        protocol::kNativeParsePath,
        [impl](grpc::ServerContext*, const protocol::NativeParseRequest& request)
            -> errors::Result<protocol::NativeParseResponse> {
          return impl->NativeParse(request);
        });
    auto arena_parser = std::dynamic_pointer_cast<ArenaParser>(impl);
    if (arena_parser) {
      AddArenaParse(std::move(arena_parser));
    } else {
      AddUnary<protocol::ParseRequest, protocol::ParseResponse>(
          protocol::kParsePath,
          [impl](grpc::ServerContext*, const protocol::ParseRequest& request)
              -> errors::Result<protocol::ParseResponse> { return impl->Parse(request); });
    }
    AddUnary<protocol::VersionRequest, protocol::VersionResponse>(
        protocol::kVersionPath,
        [impl](grpc::ServerContext*, const protocol::VersionRequest& request)
            -> errors::Result<protocol::VersionResponse> { return impl->Version(request); });
  }

 private:
  void AddArenaParse(std::shared_ptr<ArenaParser> parser) {
    using Method =
        grpc::internal::RpcMethodHandler<DriverService, grpc::ByteBuffer, grpc::ByteBuffer>;
    AddMethod(new grpc::internal::RpcServiceMethod(
        protocol::kParsePath, grpc::internal::RpcMethod::NORMAL_RPC,
        new Method(
            [parser](DriverService*, grpc::ServerContext*, const grpc::ByteBuffer* in,
                     grpc::ByteBuffer* out) -> grpc::Status {
              protocol::ParseRequest request;
              if (auto err = rpc::DecodeBuffer(*in, &request)) {
                return grpc::Status(grpc::StatusCode::INTERNAL, err.Text());
              }
              google::protobuf::ArenaOptions options;
              options.start_block_size = 64 << 10;
              options.max_block_size = 1 << 20;
              google::protobuf::Arena arena(options);
              auto* response =
                  google::protobuf::Arena::CreateMessage<protocol::ParseResponse>(&arena);
              parser->ParseInto(request, response);
              if (auto err = rpc::EncodeBuffer(*response, out)) {
                return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, err.Text());
              }
              return grpc::Status::OK;
            },
            this)));
  }
};

}  // namespace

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
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return std::unexpected(
          ErrDriverUsage.New(format::Sprintf("option --%s needs a value", name)));
    }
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
  // The signals are blocked before gRPC starts its threads, so that only the waiter below
  // receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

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
  waiter.join();
  unlink(opts->address.c_str());
  return 0;
}

}  // namespace quorle::drivers
