#include "daemon/service.h"

#include <grpcpp/client_context.h>

#include <type_traits>

#include "daemon/metrics.h"
#include "lanqo/lanqo.h"
#include "sdk/protocol/language.h"
#include "sdk/rpc/wire.h"
#include "sdk/server/logger.h"

namespace quorle::daemon {
namespace {

namespace pb = ::quorle::sdk::v1::protocol;
using Clock = std::chrono::steady_clock;

void SetElapsed(google::protobuf::Duration* d, std::chrono::nanoseconds elapsed) {
  d->set_seconds(elapsed.count() / 1'000'000'000);
  d->set_nanos(static_cast<int32_t>(elapsed.count() % 1'000'000'000));
}

}  // namespace

ParseService::ParseService(Daemon& daemon, std::chrono::nanoseconds driver_timeout)
    : daemon_(daemon), driver_timeout_(driver_timeout) {
  // In the order of the service description.
  HandleBytes(::quorle::protocol::kNativeParse.path,
              [this](grpc::ServerContext* context, const grpc::ByteBuffer& in,
                     grpc::ByteBuffer* out) { return NativeParse(context, in, out); });
  HandleBytes(::quorle::protocol::kParse.path,
              [this](grpc::ServerContext* context, const grpc::ByteBuffer& in,
                     grpc::ByteBuffer* out) { return Parse(context, in, out); });
  Handle(::quorle::protocol::kVersion, this, &ParseService::Version);
}

grpc::Status ParseService::Parse(grpc::ServerContext* context, const grpc::ByteBuffer& request,
                                 grpc::ByteBuffer* response) {
  return Relay<pb::ParseRequest, pb::ParseResponse>(context, ::quorle::protocol::kParse.path,
                                                    request, response);
}

grpc::Status ParseService::NativeParse(grpc::ServerContext* context,
                                       const grpc::ByteBuffer& request,
                                       grpc::ByteBuffer* response) {
  return Relay<pb::NativeParseRequest, pb::NativeParseResponse>(
      context, ::quorle::protocol::kNativeParse.path, request, response);
}

template <class Request, class Response>
grpc::Status ParseService::Relay(grpc::ServerContext* context, const char* path,
                                 const grpc::ByteBuffer& in, grpc::ByteBuffer* out) {
  const auto start = Clock::now();
  auto request = rpc::RawMessage::Scan(in, Request::descriptor());
  if (!request) return grpc::Status(grpc::StatusCode::INTERNAL, request.error().Text());
  std::string language = request->String(Request::kLanguageFieldNumber);
  const rpc::WireField* content = request->Find(Request::kContentFieldNumber);
  const size_t size = content != nullptr ? content->end - content->value : 0;

  // Last on every way out: the time spent, which goes into the answer, and the log line.
  auto finish = [&](int status) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    LogResponse(status, language, size, elapsed);
    if (Metrics* metrics = DefaultMetrics()) metrics->ObserveRequest(language, status, elapsed);
    return elapsed;
  };
  // An answer of the daemon's own: status OK without a tree, or FATAL with `err`'s text.
  auto reply = [&](const errors::Error& err) {
    Response response;
    if (err) {
      response.set_status(pb::FATAL);
      response.add_errors(err.Text());
    }
    SetElapsed(response.mutable_elapsed(), finish(response.status()));
    if (auto encode_err = rpc::EncodeBuffer(response, out)) {
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, encode_err.Text());
    }
    return grpc::Status::OK;
  };

  if (size == 0) {
    if constexpr (std::is_same_v<Request, pb::NativeParseRequest>) {
      server::Process().Debugf("empty request received, returning empty AST");
    }
    return reply({});
  }
  auto selected = SelectPool<Request>(language, *request);
  if (!selected) {
    server::Process().Errorf("error selecting pool: %s", selected.error());
    return reply(selected.error());
  }
  // The driver receives the language actually used.
  grpc::ByteBuffer forward = in;
  if (selected->first != language) {
    language = selected->first;
    forward =
        request->With(Request::kLanguageFieldNumber,
                      language.empty() ? std::string()
                                       : rpc::EncodeField(Request::kLanguageFieldNumber, language));
  }

  // The caller's deadline bounds the wait for an instance too.
  const auto caller_deadline = context->deadline();
  const bool caller_bound = caller_deadline != std::chrono::system_clock::time_point::max();
  auto wait_until = std::chrono::steady_clock::time_point::max();
  if (caller_bound)
    wait_until = Clock::now() + (caller_deadline - std::chrono::system_clock::now());
  auto unanswered = [&](grpc::Status status) {
    LogUnanswered(status, language, size,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
    return status;
  };

  grpc::ByteBuffer answer;
  bool timed_out = false;  // the driver ran past driver_timeout_
  errors::Error err = selected->second->Execute(
      [&](Driver& driver) -> errors::Error {
        // A caller gone while the request waited for an instance: the instance has nothing to do.
        if (context->IsCancelled()) return errors::Error::Plain("the request was cancelled");
        // Cancelling the caller's call cancels this one, and its deadline is this one's too.
        std::unique_ptr<grpc::ClientContext> ctx = grpc::ClientContext::FromServerContext(*context);
        const auto now = std::chrono::system_clock::now();
        const bool bounded = driver_timeout_.count() > 0 &&
                             (!caller_bound || now + driver_timeout_ < caller_deadline);
        if (bounded) ctx->set_deadline(now + driver_timeout_);
        grpc::Status call = driver.Service()->CallBytes(path, ctx.get(), forward, &answer);
        switch (call.error_code()) {
          case grpc::StatusCode::DEADLINE_EXCEEDED:
            timed_out = bounded;
            return ErrInstanceAbandoned.Wrap(rpc::StatusError(call));
          case grpc::StatusCode::CANCELLED:
            if (context->IsCancelled()) return ErrInstanceAbandoned.Wrap(rpc::StatusError(call));
            break;
          case grpc::StatusCode::RESOURCE_EXHAUSTED:
            return ErrAnswerTooLarge.Wrap(rpc::StatusError(call),
                                          daemon_.max_receive_message_size >> 20);
          default:
            break;
        }
        return rpc::StatusError(call);
      },
      wait_until);
  if (timed_out) return reply(ErrDriverTimeout.New(format::FormatDuration(driver_timeout_)));
  if (err) {
    // A caller that has gone gets the status of why (gRPC already told it), not an answer.
    // gRPC cancels the call when its deadline passes, by its own clock, which may run a little
    // ahead of this one: a cancellation that close to the deadline is the deadline's.
    const bool late =
        caller_bound &&
        std::chrono::system_clock::now() + std::chrono::milliseconds(50) >= caller_deadline;
    if (late) {
      return unanswered(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                     "the request's deadline passed before the driver answered"));
    }
    if (context->IsCancelled()) {
      return unanswered(grpc::Status(grpc::StatusCode::CANCELLED, "the request was cancelled"));
    }
  }
  if (err) return reply(err);

  auto raw = rpc::RawMessage::Scan(answer, Response::descriptor());
  if (!raw) return reply(ErrMalformedAnswer.Wrap(raw.error()));
  google::protobuf::Duration elapsed;
  SetElapsed(&elapsed, finish(static_cast<int>(raw->Varint(Response::kStatusFieldNumber))));
  *out = raw->With(Response::kElapsedFieldNumber,
                   rpc::EncodeField(Response::kElapsedFieldNumber, rpc::Encode(elapsed)));
  return grpc::Status::OK;
}

grpc::Status ParseService::Version(grpc::ServerContext*, const ::quorle::protocol::VersionRequest&,
                                   ::quorle::protocol::VersionResponse* response) {
  response->set_version(daemon_.Version());
  return grpc::Status::OK;
}

template <class Request>
errors::Result<std::pair<std::string, std::shared_ptr<DriverPool>>> ParseService::SelectPool(
    const std::string& language, const rpc::RawMessage& request) {
  std::string lang = language;
  if (lang.empty()) {
    const std::string filename = request.String(Request::kFilenameFieldNumber);
    std::string scratch;
    const rpc::WireField* content = request.Find(Request::kContentFieldNumber);
    lang = GetLanguage(filename, content ? request.Bytes(*content, &scratch) : "");
    server::Process().Debugf("detected language %q, filename %q", lang, filename);
  }
  auto pool = daemon_.PoolFor(lang);
  if (!pool) return errors::Fail(ErrUnexpected.Wrap(pool.error()));
  return std::make_pair(lang, *pool);
}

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
