#include "cli/quorle/client.h"

#include <google/protobuf/arena.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/evp.h>

#include <thread>

#include "base/format/ascii.h"
#include "base/format/format.h"
#include "sdk/protocol/language.h"
#include "sdk/protocol/protocol.h"
#include "sdk/rpc/unary.h"

namespace quorle::cli {
namespace {

namespace pb = ::quorle::sdk::v1::protocol;

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The answer's status in lower case ("ok", "error", "fatal"), "Status(9)" for a value without a
// name.
std::string StatusName(int status) {
  if (!pb::Status_IsValid(status)) return ::quorle::protocol::StatusString(status);
  return format::Lower(::quorle::protocol::StatusString(status));
}

// One call with the client's time limit; the gRPC status is kept so that the caller can tell a
// daemon that went away from other failures.
template <class Request, class Response>
grpc::Status Call(const rpc::Client& client, rpc::Method<Request, Response> method,
                  std::chrono::milliseconds timeout, const Request& request, Response* response) {
  grpc::ClientContext context;
  if (timeout.count() > 0) context.set_deadline(std::chrono::system_clock::now() + timeout);
  return client.Call(method, &context, request, response);
}

// Whether the request should go again: its daemon went away, or is shutting down.
template <class Response>
bool Retryable(const grpc::Status& status, const Response& response) {
  if (!status.ok()) return status.error_code() == grpc::StatusCode::UNAVAILABLE;
  return response.status() == pb::FATAL && response.errors_size() == 1 &&
         response.errors(0) == "driver pool already closed";
}

// Sends `request` until it is answered or may not be sent again; `take` moves what the outcome
// keeps out of the answer. Each answer is decoded on an arena of its own, which `take` may share: a
// tree of thousands of nodes decodes several times faster there than node by node on the heap, and
// is freed at once with the arena.
template <class Request, class Response>
Outcome Send(const rpc::Client& client, const ClientOptions& options,
             rpc::Method<Request, Response> method, const Request& request,
             const std::function<void(const std::shared_ptr<Response>&, Outcome&)>& take) {
  Outcome outcome;
  std::chrono::milliseconds pause = options.backoff;
  for (;;) {
    ++outcome.attempts;
    auto arena = std::make_shared<google::protobuf::Arena>(rpc::AnswerArenaOptions());
    // Shares the arena's ownership, so that the answer and the arena go together.
    std::shared_ptr<Response> answer(arena,
                                     google::protobuf::Arena::CreateMessage<Response>(arena.get()));
    const Response& response = *answer;
    grpc::Status status = Call(client, method, options.timeout, request, answer.get());
    if (outcome.attempts < options.attempts && Retryable(status, response)) {
      std::this_thread::sleep_for(pause);
      pause *= 2;
      continue;
    }
    if (!status.ok()) {
      outcome.status = "failed";
      outcome.errors.push_back(rpc::StatusError(status).Text());
      return outcome;
    }
    outcome.status = StatusName(response.status());
    outcome.errors.assign(response.errors().begin(), response.errors().end());
    outcome.elapsed_ns = response.elapsed().seconds() * 1000000000LL + response.elapsed().nanos();
    take(answer, outcome);
    return outcome;
  }
}

}  // namespace

std::string Target(const std::string& address) {
  if (!address.empty() && address[0] == '/') return "unix:" + address;
  return address;
}

Client::Client(const std::string& address, ClientOptions options) : options_(options) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(options_.max_receive_message_size);
  args.SetLoadBalancingPolicyName("round_robin");
  // Our own retries (above) decide what is sent again; gRPC's would retry blindly.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  channel_ = grpc::CreateCustomChannel(Target(address), grpc::InsecureChannelCredentials(), args);
  client_ = std::make_unique<rpc::Client>(channel_);
}

errors::Error Client::WaitConnected(std::chrono::milliseconds limit) {
  if (channel_->WaitForConnected(std::chrono::system_clock::now() + limit)) return {};
  return errors::Error::Plain("no daemon answered within " + std::to_string(limit.count()) + "ms");
}

Outcome Client::Parse(const std::string& filename, const std::string& language,
                      const std::string& content, bool native) {
  auto fill = [&](auto& req) {
    req.set_filename(filename);
    req.set_language(language);
    if (ValidUtf8(content)) {
      req.set_content(content);
    } else {
      req.set_content(Base64(content));
      req.set_encoding(pb::BASE64);
    }
  };
  if (native) {
    pb::NativeParseRequest req;
    fill(req);
    return Send<pb::NativeParseRequest, pb::NativeParseResponse>(
        *client_, options_, ::quorle::protocol::kNativeParse, req,
        [](const std::shared_ptr<pb::NativeParseResponse>& r, Outcome& o) {
          o.native = std::move(*r->mutable_ast());
        });
  }
  pb::ParseRequest req;
  fill(req);
  return Send<pb::ParseRequest, pb::ParseResponse>(
      *client_, options_, ::quorle::protocol::kParse, req,
      [](const std::shared_ptr<pb::ParseResponse>& r, Outcome& o) {
        // The tree stays where it was decoded; the outcome keeps the arena with it.
        if (r->has_uast())
          o.uast = std::shared_ptr<const ::quorle::sdk::v1::uast::Node>(r, &r->uast());
      });
}

errors::Result<std::string> Client::Version() {
  pb::VersionResponse resp;
  grpc::Status status = Call(*client_, ::quorle::protocol::kVersion,
                             std::chrono::milliseconds(10000), pb::VersionRequest(), &resp);
  if (!status.ok()) return errors::Fail(rpc::StatusError(status));
  return resp.version();
}

bool ValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= text.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string PoolKey(std::string_view name) {
  return protocol::NormalizeLanguage(std::string(name));
}

}  // namespace quorle::cli
