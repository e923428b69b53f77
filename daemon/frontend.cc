#include "daemon/frontend.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/detached.h"
#include "daemon/proto/health.pb.h"
#include "sdk/control/control.h"
#include "sdk/protocol/protocol.h"

namespace quorle::daemon {
namespace {

namespace health = ::grpc::health::v1;

constexpr const char* kHealthService = "grpc.health.v1.Health";
constexpr const char* kHealthCheck = "/grpc.health.v1.Health/Check";
constexpr const char* kHealthWatch = "/grpc.health.v1.Health/Watch";
constexpr const char* kReflectionService = "grpc.reflection.v1alpha.ServerReflection";
constexpr const char* kReflectionInfo =
    "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

// The file descriptor of a connection gRPC made from an accepted socket ("fd:12"), or -1.
int PeerFd(const std::string& peer) {
  constexpr std::string_view kPrefix = "fd:";
  if (peer.compare(0, kPrefix.size(), kPrefix) != 0) return -1;
  int fd = -1;
  const char* end = peer.data() + peer.size();
  auto [ptr, ec] = std::from_chars(peer.data() + kPrefix.size(), end, fd);
  return ec == std::errc() && ptr == end ? fd : -1;
}

template <class Message>
grpc::ByteBuffer Encoded(const Message& message) {
  grpc::ByteBuffer buffer;
  // These answers are a few bytes: they cannot exceed the encoder's limit.
  (void)rpc::EncodeBuffer(message, &buffer);
  return buffer;
}

// Answers a unary call with `handler`'s response to its request (see rpc::Answer).
template <class Request, class Response, class F>
void AnswerWith(ServerCall* call, F&& handler) {
  grpc::ByteBuffer out;
  grpc::Status status =
      rpc::Answer<Request, Response>(call->request(), &out, std::forward<F>(handler));
  if (status.ok()) {
    call->Answer(std::move(out));
  } else {
    call->Finish(status);
  }
}

}  // namespace

// A health Watch: sends the service's health now and again whenever it changes, until the caller
// goes. Its own lock guards its state; the frontend's lock, taken before it when both are held,
// guards the frontend's list of watches.
class Frontend::Watch final : public CallHandler {
 public:
  Watch(Frontend& frontend, ServerCall* call, std::string service, bool control)
      : frontend_(frontend), call_(call), service_(std::move(service)), control_(control) {}

  // Sends the current health unless it is the last one sent, or a write is under way (whose end
  // sends it).
  void Push() {
    base::MutexLock lock(mu_);
    PushLocked();
  }

  void Cancelled() override { Leave(); }

 private:
  void PushLocked() REQUIRES(mu_) {
    if (writing_ || gone_) return;
    const int status = frontend_.HealthOf(service_, control_);
    if (status == sent_) return;
    health::HealthCheckResponse response;
    response.set_status(static_cast<health::HealthCheckResponse::ServingStatus>(status));
    sending_ = Encoded(response);
    sent_ = status;
    writing_ = true;
    call_->Write(sending_, &written_);
  }

  void Written(bool ok) {
    {
      base::MutexLock lock(mu_);
      writing_ = false;
      if (ok && !gone_) {
        PushLocked();
        return;
      }
    }
    Leave();
  }

  // The caller is gone: the watch leaves the frontend's list and, once no write is under way,
  // finishes the call. Runs on the call's queue, where the call is deleted: it cannot go before
  // this returns.
  void Leave() {
    {
      base::MutexLock lock(frontend_.mu_);
      frontend_.watches_.erase(this);
    }
    base::MutexLock lock(mu_);
    gone_ = true;
    if (!writing_ && !finished_) {
      finished_ = true;
      call_->Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the watch was cancelled"));
    }
  }

  Frontend& frontend_;
  ServerCall* const call_;
  const std::string service_;
  const bool control_;
  Step written_{[this](bool ok) { Written(ok); }};
  base::Mutex mu_;
  grpc::ByteBuffer sending_ GUARDED_BY(mu_);
  int sent_ GUARDED_BY(mu_) = -1;
  bool writing_ GUARDED_BY(mu_) = false;
  bool gone_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
};

// A reflection stream: answers each request in turn, until the caller has sent them all.
class Frontend::ReflectionStream final : public CallHandler {
 public:
  ReflectionStream(const Reflection& reflection, ServerCall* call)
      : reflection_(reflection), call_(call) {}

  void Next() { call_->Read(&request_, &read_); }

 private:
  void Read(bool ok) {
    if (!ok) {  // everything asked is answered
      call_->Finish(grpc::Status::OK);
      return;
    }
    reflection::ServerReflectionRequest request;
    if (auto err = rpc::DecodeBuffer(request_, &request)) {
      call_->Finish(grpc::Status(grpc::StatusCode::INTERNAL, err.Text()));
      return;
    }
    answer_ = Encoded(reflection_.Answer(request, &sent_));
    call_->Write(answer_, &written_);
  }

  void Written(bool ok) {
    if (!ok) {
      call_->Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the caller has gone"));
      return;
    }
    Next();
  }

  const Reflection& reflection_;
  ServerCall* const call_;
  Step read_{[this](bool ok) { Read(ok); }};
  Step written_{[this](bool ok) { Written(ok); }};
  grpc::ByteBuffer request_;
  grpc::ByteBuffer answer_;
  std::set<std::string> sent_;  // the files this stream has sent
};

Frontend::Frontend(ParseService& parse, ControlService& control, Limits limits)
    : parse_(parse),
      control_(control),
      limits_(limits),
      parse_reflection_({protocol::kServiceName, kHealthService, kReflectionService}),
      control_reflection_({control::kServiceName, kHealthService, kReflectionService}) {}

Frontend::~Frontend() {
  if (server_ == nullptr) return;
  // Open calls are cancelled at once; their handlers finish them on the queues' threads, which
  // then see the queues drained and end.
  server_->Shutdown(std::chrono::system_clock::now());
  // A handler may still finish its call (or a request be failed) on a queue: the queues close
  // once every call is gone.
  calls_.WaitForNone();
  for (auto& queue : queues_) queue->Shutdown();
  for (std::thread& thread : threads_) thread.join();
}

int Frontend::QueuesFor(unsigned cores) { return std::max(1, static_cast<int>(cores / 4)); }

errors::Error Frontend::Start(int queues) {
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(limits_.max_receive_message_size);
  builder.SetMaxSendMessageSize(limits_.max_send_message_size);
  builder.RegisterAsyncGenericService(&service_);
  for (int i = 0; i < queues; ++i) queues_.push_back(builder.AddCompletionQueue());
  server_ = builder.BuildAndStart();
  if (server_ == nullptr) return ErrFrontend.New("the server did not build");
  for (auto& queue : queues_) {
    Await(queue.get());
    threads_.emplace_back([queue = queue.get()] {
      void* tag = nullptr;
      bool ok = false;
      while (queue->Next(&tag, &ok)) static_cast<Step*>(tag)->Run(ok);
    });
  }
  return {};
}

errors::Error Frontend::Serve(server::Listener* listener, bool control) {
  return server::Serve(server_.get(), listener, [this, control](int fd) {
    base::MutexLock lock(mu_);
    if (static_cast<size_t>(fd) >= control_fds_.size()) control_fds_.resize(fd + 1);
    control_fds_[fd] = control;
  });
}

void Frontend::SetServing(bool serving) {
  serving_ = serving;
  base::MutexLock lock(mu_);
  for (Watch* watch : watches_) watch->Push();
}

void Frontend::Await(grpc::ServerCompletionQueue* queue) {
  auto* call = new ServerCall(queue, &calls_, [this](ServerCall* call, bool ok) {
    if (!ok) return;  // the server is stopping
    Await(call->queue());
    Arrived(call);
  });
  call->Request(service_);
}

bool Frontend::FromControl(ServerCall* call) {
  const int fd = PeerFd(call->context().peer());
  base::MutexLock lock(mu_);
  return fd >= 0 && static_cast<size_t>(fd) < control_fds_.size() && control_fds_[fd];
}

int Frontend::HealthOf(const std::string& name, bool control) const {
  const bool known =
      name.empty() || name == (control ? control::kServiceName : protocol::kServiceName);
  if (!known) return health::HealthCheckResponse::SERVICE_UNKNOWN;
  return serving_ ? health::HealthCheckResponse::SERVING : health::HealthCheckResponse::NOT_SERVING;
}

void Frontend::Arrived(ServerCall* call) {
  const bool control = FromControl(call);
  if (call->context().method() == kReflectionInfo) {
    auto stream =
        std::make_unique<ReflectionStream>(control ? control_reflection_ : parse_reflection_, call);
    ReflectionStream* reader = stream.get();
    call->Serve(std::move(stream));
    reader->Next();
    return;
  }
  // Every other method answers one request.
  call->ReadRequest([this, call, control](bool ok) {
    if (!ok) {
      call->Finish(grpc::Status(grpc::StatusCode::INTERNAL, "the call carried no request"));
      return;
    }
    Unary(call, control);
  });
}

void Frontend::Unary(ServerCall* call, bool control) {
  const std::string& method = call->context().method();
  if (!control) {
    if (method == protocol::kParse.path) {
      parse_.Parse(call);
      return;
    }
    if (method == protocol::kNativeParse.path) {
      parse_.NativeParse(call);
      return;
    }
    if (method == protocol::kVersion.path) {
      AnswerWith<protocol::VersionRequest, protocol::VersionResponse>(
          call, [this](const auto&, auto* response) {
            response->set_version(parse_.Version());
            return grpc::Status::OK;
          });
      return;
    }
  } else if (method == control::kDriverPoolStates.path ||
             method == control::kDriverInstanceStates.path) {
    // Reading instances' states may wait on their containers: not on the queue's thread.
    if (auto err = base::RunDetached([this, call] { Control(call); })) {
      call->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, err.Text()));
    }
    return;
  }
  if (method == kHealthCheck || method == kHealthWatch) {
    health::HealthCheckRequest request;
    if (auto err = rpc::DecodeBuffer(call->request(), &request)) {
      call->Finish(grpc::Status(grpc::StatusCode::INTERNAL, err.Text()));
      return;
    }
    if (method == kHealthWatch) {
      auto watch = std::make_unique<Watch>(*this, call, request.service(), control);
      Watch* watching = watch.get();
      call->Serve(std::move(watch));
      {
        base::MutexLock lock(mu_);
        watches_.insert(watching);
      }
      watching->Push();
      return;
    }
    const int status = HealthOf(request.service(), control);
    if (status == health::HealthCheckResponse::SERVICE_UNKNOWN) {
      call->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
      return;
    }
    health::HealthCheckResponse response;
    response.set_status(static_cast<health::HealthCheckResponse::ServingStatus>(status));
    call->Answer(Encoded(response));
    return;
  }
  call->Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
}

void Frontend::Control(ServerCall* call) {
  const std::string& method = call->context().method();
  if (method == control::kDriverPoolStates.path) {
    AnswerWith<control::DriverPoolStatesRequest, control::DriverPoolStatesResponse>(
        call, [this](const auto& request, auto* response) {
          return control_.DriverPoolStates(request, response);
        });
  } else {
    AnswerWith<control::DriverInstanceStatesRequest, control::DriverInstanceStatesResponse>(
        call, [this](const auto& request, auto* response) {
          return control_.DriverInstanceStates(request, response);
        });
  }
}

}  // namespace quorle::daemon
