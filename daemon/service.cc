#include "daemon/service.h"

#include <grpcpp/client_context.h>

#include <chrono>

#include "daemon/metrics.h"
#include "lanqo/lanqo.h"
#include "sdk/rpc/unary.h"
#include "sdk/rpc/wire.h"
#include "sdk/server/logger.h"

namespace quorle::daemon {
namespace {

namespace pb = ::quorle::sdk::v1::protocol;

// Sets the header of a FATAL response carrying `err`'s text.
template <typename Response>
void SetError(Response& resp, const errors::Error& err) {
  resp.set_status(pb::FATAL);
  resp.clear_errors();
  resp.add_errors(err.Text());
}

void SetElapsed(google::protobuf::Duration* d, std::chrono::nanoseconds elapsed) {
  d->set_seconds(elapsed.count() / 1000000000);
  d->set_nanos(static_cast<int32_t>(elapsed.count() % 1000000000));
}

// The steps shared by Parse and NativeParse; `call` sends the request to a driver.
template <typename Request, typename Response, typename Call>
Response Serve(Service& service, Request req, bool native, Call call) {
  const auto start = std::chrono::steady_clock::now();
  Response resp;
  const size_t size = req.content().size();
  auto finish = [&](Response out) {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    SetElapsed(out.mutable_elapsed(), elapsed);
    logResponse(out.status(), req.language(), size, elapsed);
    if (Metrics* metrics = DefaultMetrics()) {
      metrics->ObserveRequest(req.language(), out.status(), elapsed);
    }
    return out;
  };
  if (req.content().empty()) {
    if (native) server::Process().Debugf("empty request received, returning empty AST");
    return finish(std::move(resp));
  }
  auto selected = service.selectPool(req.language(), req.content(), req.filename());
  if (!selected) {
    server::Process().Errorf("error selecting pool: %s", selected.error());
    SetError(resp, selected.error());
    return finish(std::move(resp));
  }
  req.set_language(selected->first);
  errors::Error err = selected->second->Execute([&](Driver& driver) -> errors::Error {
    grpc::ClientContext ctx;
    grpc::Status status = call(driver, &ctx, req, &resp);
    return status.ok() ? errors::Error() : rpc::StatusError(status);
  });
  if (err) {
    Response failed;
    SetError(failed, err);
    return finish(std::move(failed));
  }
  return finish(std::move(resp));
}

}  // namespace

pb::ParseResponse Service::Parse(const pb::ParseRequest& req) {
  return Serve<pb::ParseRequest, pb::ParseResponse>(
      *this, req, false,
      [](Driver& d, grpc::ClientContext* ctx, const pb::ParseRequest& r, pb::ParseResponse* out) {
        return d.Service()->Parse(ctx, r, out);
      });
}

pb::NativeParseResponse Service::NativeParse(const pb::NativeParseRequest& req) {
  return Serve<pb::NativeParseRequest, pb::NativeParseResponse>(
      *this, req, true,
      [](Driver& d, grpc::ClientContext* ctx, const pb::NativeParseRequest& r,
         pb::NativeParseResponse* out) { return d.Service()->NativeParse(ctx, r, out); });
}

pb::VersionResponse Service::Version(const pb::VersionRequest&) {
  pb::VersionResponse resp;
  resp.set_version(daemon_.Version());
  rpc::FillAlwaysWritten(&resp);
  return resp;
}

errors::Result<std::pair<std::string, std::shared_ptr<DriverPool>>> Service::selectPool(
    const std::string& language, const std::string& content, const std::string& filename) {
  std::string lang = language;
  if (lang.empty()) {
    lang = GetLanguage(filename, content);
    server::Process().Debugf("detected language %q, filename %q", lang, filename);
  }
  auto pool = daemon_.DriverPool(lang);
  if (!pool) return errors::Fail(ErrUnexpected.Wrap(pool.error()));
  return std::make_pair(lang, *pool);
}

std::string GetLanguage(const std::string& filename, const std::string& content) {
  std::string lang = lanqo::GetLanguage(filename, content);
  return lang.empty() ? lang : NormalizeLanguage(std::move(lang));
}

void logResponse(pb::Status status, const std::string& language, size_t size,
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
