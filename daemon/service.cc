#include "daemon/service.h"

#include <grpcpp/client_context.h>

#include <optional>
#include <type_traits>

#include "base/detached.h"
#include "base/mutex.h"
#include "daemon/metrics.h"
#include "lanqo/lanqo.h"
#include "sdk/protocol/language.h"
#include "sdk/rpc/wire.h"
#include "sdk/server/logger.h"
#include "sdk/server/memory.h"

namespace quorle::daemon {
namespace {

namespace pb = ::quorle::sdk::v1::protocol;
using Clock = std::chrono::steady_clock;

void SetElapsed(google::protobuf::Duration* d, std::chrono::nanoseconds elapsed) {
  d->set_seconds(elapsed.count() / 1'000'000'000);
  d->set_nanos(static_cast<int32_t>(elapsed.count() % 1'000'000'000));
}

}  // namespace

// One relayed request. It begins when the call's request has been read (Start) and moves on as
// each wait ends: the language's pool found (PoolFor, on a thread of its own only when the
// language has none yet), an instance lent (AcquireAsync: at once when one is idle, otherwise on
// the thread that frees one), the driver's answer (a call on the caller's completion queue). It
// finishes the call exactly once (Reply, Unanswered, or Conclude with the driver's answer) and
// gives its instance back before that; the call owns it and deletes it once it is over.
template <class Request, class Response>
class ParseService::Relay final : public CallHandler {
 public:
  Relay(ParseService& service, const char* path, ServerCall* call)
      : service_(service),
        path_(path),
        call_(call),
        context_(&call->context()),
        in_(call->request()) {}

  // Makes the relay of one call, hands it to the call and starts it.
  static void Begin(ParseService& service, const char* path, ServerCall* call) {
    auto relay = std::make_unique<Relay>(service, path, call);
    Relay* started = relay.get();
    call->Serve(std::move(relay));
    started->Start();
  }

  // The call frees the memory of a large request or answer it held; a large answer of the
  // driver's that was not relayed is freed here.
  ~Relay() override {
    if (answer_.Length() < server::kLargeMessage) return;
    answer_.Clear();
    server::ReleaseFreeMemory();
  }

  void Start() {
    auto request = rpc::RawMessage::Scan(in_, Request::descriptor());
    if (!request) {
      call_->Finish(grpc::Status(grpc::StatusCode::INTERNAL, request.error().Text()));
      return;
    }
    request_.emplace(*std::move(request));
    language_ = request_->String(Request::kLanguageFieldNumber);
    const rpc::WireField* content = request_->Find(Request::kContentFieldNumber);
    size_ = content != nullptr ? content->end - content->value : 0;
    if (size_ == 0) {
      if constexpr (std::is_same_v<Request, pb::NativeParseRequest>) {
        server::Process().Debugf("empty request received, returning empty AST");
      }
      Reply({});
      return;
    }
    // The caller's deadline bounds the wait for an instance too.
    caller_deadline_ = context_->deadline();
    caller_bound_ = caller_deadline_ != std::chrono::system_clock::time_point::max();
    if (caller_bound_) {
      wait_until_ = Clock::now() + (caller_deadline_ - std::chrono::system_clock::now());
    }
    // The language as sent, or the detected one.
    std::string language = language_;
    if (language.empty()) {
      const std::string filename = request_->String(Request::kFilenameFieldNumber);
      std::string scratch;
      language = GetLanguage(filename, request_->Bytes(*content, &scratch));
      server::Process().Debugf("detected language %q, filename %q", language, filename);
    }
    if (auto pool = service_.daemon_.FindPool(language)) {
      Route(language, std::move(pool));
      return;
    }
    // A language met for the first time: its driver is installed and its pool started.
    auto install = base::RunDetached([this, language] {
      auto pool = service_.daemon_.PoolFor(language);
      if (!pool) {
        const errors::Error err = ErrUnexpected.Wrap(pool.error());
        server::Process().Errorf("error selecting pool: %s", err);
        Reply(err);
        return;
      }
      Route(language, *std::move(pool));
    });
    if (install) {
      const errors::Error err = ErrUnexpected.Wrap(ErrNoWaiter.Wrap(install));
      server::Process().Errorf("error selecting pool: %s", err);
      Reply(err);
    }
  }

  // A caller that gives up while its request waits in line for an instance leaves the line at
  // once; one that gives up later is seen by the step it interrupts.
  void Cancelled() override {
    DriverPool* pool;
    {
      base::MutexLock lock(wait_mu_);
      pool = waiting_in_;
    }
    // Not in line (any more): whoever ends the wait, or the driver call, finishes the call.
    if (pool == nullptr || !pool->Withdraw(&waiter_)) return;
    cancelled_ = true;
    Conclude(errors::Error::Plain("the request was cancelled"));
  }

 private:
  // The pool is known: the driver receives the language actually used.
  void Route(const std::string& language, std::shared_ptr<DriverPool> pool) {
    pool_ = pool;
    forward_ = in_;
    if (language != language_) {
      language_ = language;
      forward_ = request_->With(Request::kLanguageFieldNumber,
                                language_.empty()
                                    ? std::string()
                                    : rpc::EncodeField(Request::kLanguageFieldNumber, language_));
    }
    {
      base::MutexLock lock(wait_mu_);
      waiting_in_ = pool_.get();
    }
    // When every instance is busy the request waits in line without a thread; the call may then
    // end on another thread before AcquireAsync returns, so `this` is not touched after it, and
    // `pool` keeps the pool for this frame.
    pool->AcquireAsync(&waiter_, wait_until_, [this](errors::Result<std::shared_ptr<Driver>> lent) {
      if (!lent) {
        Conclude(lent.error());
      } else {
        Send(*std::move(lent));
      }
    });
  }

  void Send(std::shared_ptr<Driver> driver) {
    // A caller gone while the request waited for an instance: the instance has nothing to do.
    if (context_->IsCancelled()) {
      Conclude(
          pool_->Release(std::move(driver), errors::Error::Plain("the request was cancelled")));
      return;
    }
    driver_ = std::move(driver);
    // Cancelling the caller's call cancels this one, and its deadline is this one's too.
    call_context_ = grpc::ClientContext::FromServerContext(*context_);
    const auto now = std::chrono::system_clock::now();
    bounded_ = service_.driver_timeout_.count() > 0 &&
               (!caller_bound_ || now + service_.driver_timeout_ < caller_deadline_);
    if (bounded_) call_context_->set_deadline(now + service_.driver_timeout_);
    driver_->Service()->CallBytesOn(call_->queue(), path_, call_context_.get(), forward_, &answer_,
                                    &driver_status_, &answered_);
  }

  // The driver's call has ended: the instance goes back (or, when it may still be busy, is
  // killed), then the caller gets its answer.
  void Answered() {
    const grpc::Status& call = driver_status_;
    errors::Error err;
    switch (call.error_code()) {
      case grpc::StatusCode::DEADLINE_EXCEEDED:
        timed_out_ = bounded_;
        err = ErrInstanceAbandoned.Wrap(rpc::StatusError(call));
        break;
      case grpc::StatusCode::CANCELLED:
        // Nothing here cancels a driver call: only the caller's cancellation, which reaches it
        // before the caller's context may show it. The driver may still be at work.
        cancelled_ = true;
        err = ErrInstanceAbandoned.Wrap(rpc::StatusError(call));
        break;
      case grpc::StatusCode::RESOURCE_EXHAUSTED:
        err = ErrAnswerTooLarge.Wrap(rpc::StatusError(call),
                                     service_.daemon_.max_receive_message_size >> 20);
        break;
      default:
        err = rpc::StatusError(call);
        if (!err) break;
        err = driver_->Explain(std::move(err));
        if (ErrDriverOutOfMemory.Is(err)) {
          // The kernel ended the driver: the caller learns why, and the pool forgets the
          // instance at once rather than lend it again before it is seen stopped.
          out_of_memory_ = err;
          if (Metrics* metrics = DefaultMetrics()) metrics->ObserveOutOfMemory(language_);
          err = ErrInstanceAbandoned.Wrap(err);
        }
        break;
    }
    if (ErrInstanceAbandoned.Is(err)) {
      // Killing the instance waits on its container: not on a gRPC thread, unless no other
      // thread can be had (the instance must go either way).
      if (!base::RunDetached([this, err]() mutable {
            Conclude(pool_->Release(std::move(driver_), std::move(err)));
          })) {
        return;
      }
    }
    Conclude(pool_->Release(std::move(driver_), std::move(err)));
  }

  // The instance, if any, is back: answers the caller.
  void Conclude(const errors::Error& err) {
    if (timed_out_) {
      Reply(ErrDriverTimeout.New(format::FormatDuration(service_.driver_timeout_)));
      return;
    }
    if (out_of_memory_) {
      Reply(out_of_memory_);
      return;
    }
    if (err) {
      // A caller that has gone gets the status of why (gRPC already told it), not an answer.
      // gRPC cancels the call when its deadline passes, by its own clock, which may run a little
      // ahead of this one: a cancellation that close to the deadline is the deadline's.
      const bool late =
          caller_bound_ &&
          std::chrono::system_clock::now() + std::chrono::milliseconds(50) >= caller_deadline_;
      if (late) {
        Unanswered(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                "the request's deadline passed before the driver answered"));
      } else if (cancelled_ || context_->IsCancelled()) {
        Unanswered(grpc::Status(grpc::StatusCode::CANCELLED, "the request was cancelled"));
      } else {
        Reply(err);
      }
      return;
    }
    auto raw = rpc::RawMessage::Scan(answer_, Response::descriptor());
    if (!raw) {
      Reply(ErrMalformedAnswer.Wrap(raw.error()));
      return;
    }
    google::protobuf::Duration elapsed;
    SetElapsed(&elapsed, Measure(static_cast<int>(raw->Varint(Response::kStatusFieldNumber))));
    grpc::ByteBuffer out =
        raw->With(Response::kElapsedFieldNumber,
                  rpc::EncodeField(Response::kElapsedFieldNumber, rpc::Encode(elapsed)));
    // The answer's bytes now belong to `out` alone.
    answer_.Clear();
    call_->Answer(std::move(out));
  }

  // The time spent, which goes into the answer, and the log line: last on every way out.
  std::chrono::nanoseconds Measure(int status) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_);
    LogResponse(status, language_, size_, elapsed);
    if (Metrics* metrics = DefaultMetrics()) metrics->ObserveRequest(language_, status, elapsed);
    return elapsed;
  }

  // An answer of the daemon's own: status OK without a tree, or FATAL with `err`'s text.
  void Reply(const errors::Error& err) {
    Response response;
    if (err) {
      response.set_status(pb::FATAL);
      response.add_errors(err.Text());
    }
    SetElapsed(response.mutable_elapsed(), Measure(response.status()));
    grpc::ByteBuffer out;
    if (auto encode_err = rpc::EncodeBuffer(response, &out)) {
      call_->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, encode_err.Text()));
      return;
    }
    call_->Answer(std::move(out));
  }

  void Unanswered(grpc::Status status) {
    LogUnanswered(status, language_, size_,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_));
    call_->Finish(status);
  }

  ParseService& service_;
  const char* const path_;
  ServerCall* const call_;
  grpc::GenericServerContext* const context_;
  const grpc::ByteBuffer& in_;
  const Clock::time_point start_ = Clock::now();

  std::optional<rpc::RawMessage> request_;
  std::string language_;
  size_t size_ = 0;
  std::chrono::system_clock::time_point caller_deadline_ =
      std::chrono::system_clock::time_point::max();
  bool caller_bound_ = false;
  Clock::time_point wait_until_ = Clock::time_point::max();

  std::shared_ptr<DriverPool> pool_;
  // The request's place in line while every instance is busy.
  DriverPool::Waiter waiter_;
  base::Mutex wait_mu_;
  // The pool the request waits in, or has waited in; read by OnCancel, which may run on another
  // thread at any time.
  DriverPool* waiting_in_ GUARDED_BY(wait_mu_) = nullptr;
  grpc::ByteBuffer forward_;
  std::shared_ptr<Driver> driver_;
  std::unique_ptr<grpc::ClientContext> call_context_;
  grpc::Status driver_status_;
  Step answered_{[this](bool) { Answered(); }};
  bool bounded_ = false;         // the driver call has the driver time-out as its deadline
  bool timed_out_ = false;       // the driver ran past the driver time-out
  bool cancelled_ = false;       // the driver call was cancelled with the caller's call
  errors::Error out_of_memory_;  // the driver was ended at its memory limit
  grpc::ByteBuffer answer_;
};

ParseService::ParseService(Daemon& daemon, std::chrono::nanoseconds driver_timeout)
    : daemon_(daemon), driver_timeout_(driver_timeout) {}

void ParseService::Parse(ServerCall* call) {
  Relay<pb::ParseRequest, pb::ParseResponse>::Begin(*this, ::quorle::protocol::kParse.path, call);
}

void ParseService::NativeParse(ServerCall* call) {
  Relay<pb::NativeParseRequest, pb::NativeParseResponse>::Begin(
      *this, ::quorle::protocol::kNativeParse.path, call);
}

std::string ParseService::Version() const { return daemon_.Version(); }

std::string GetLanguage(std::string_view filename, std::string_view content) {
  std::string lang = lanqo::GetLanguage(filename, content);
  return lang.empty() ? lang : protocol::NormalizeLanguage(std::move(lang));
}

void LogUnanswered(const grpc::Status& status, const std::string& language, size_t size,
                   std::chrono::nanoseconds elapsed) {
  server::Process().Log(
      server::Level::Warning,
      format::Sprintf("request not answered content %d bytes: %s", size, rpc::StatusError(status)),
      {{"language", language}, {"elapsed", format::FormatDuration(elapsed)}});
}

void LogResponse(int status, const std::string& language, size_t size,
                 std::chrono::nanoseconds elapsed) {
  server::Level level;
  switch (status) {
    case pb::OK:
      level = server::Level::Debug;
      break;
    case pb::ERROR:
      level = server::Level::Warning;
      break;
    case pb::FATAL:
      level = server::Level::Error;
      break;
    default:
      return;
  }
  server::Logger& log = server::Process();
  if (!log.Enabled(level)) return;
  log.Log(level,
          format::Sprintf("request processed content %d bytes, status %s", size,
                          ::quorle::protocol::StatusString(status)),
          {{"language", language}, {"elapsed", format::FormatDuration(elapsed)}});
}

}  // namespace quorle::daemon
