/*
 * Answers parse requests for one grammar: the content is decoded, parsed into a syntax tree and
 * written out as UAST bytes or as JSON text. Both paths go through one template that settles the
 * status and the syntax errors first; a failure in writing the tree then replaces that status with
 * FATAL. The message form of the UAST answer is decoded from the wire form, so both come from the
 * same writer. The version answer involves no parsing.
 */
#include "drivers/treesitter/driver.h"

#include <google/protobuf/util/time_util.h>

#include <chrono>

#include "drivers/treesitter/native_tree.h"
#include "drivers/treesitter/source.h"
#include "drivers/treesitter/syntax_tree.h"
#include "drivers/treesitter/uast_builder.h"
#include "sdk/rpc/wire.h"

namespace quorle::drivers::treesitter {
namespace {

using Clock = std::chrono::steady_clock;

// ParseResponse's `uast`: field 4, length-delimited.
constexpr char kUastField = 0x22;

void SetElapsed(Clock::time_point start, google::protobuf::Duration* elapsed) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  *elapsed = google::protobuf::util::TimeUtil::NanosecondsToDuration(ns);
}

// Parses the request's content. On failure fills the response's status and errors and returns
// nothing; on success the response carries the syntax errors, if any, and status ERROR whenever
// the tree reports one.
template <typename Request, typename Response>
std::optional<SyntaxTree> ParseRequest(const Grammar& grammar, const Request& request,
                                       std::chrono::nanoseconds timeout, std::string* text,
                                       Response* response) {
  auto decoded = DecodeSource(request.content(), request.encoding());
  if (!decoded) {
    response->set_status(pb::ERROR);
    response->add_errors(decoded.error().Text());
    return std::nullopt;
  }
  *text = std::move(*decoded);
  // The text now sits in the caller's string, which both callers declare before the tree, so it
  // outlives the tree.
  auto tree = SyntaxTree::Parse(grammar, *text, timeout);
  if (!tree) {
    // A parse stopped by its time-out is an answer about this input; anything else is the
    // driver's own failure.
    response->set_status(ErrParseTimeout.Is(tree.error()) ? pb::ERROR : pb::FATAL);
    response->add_errors(tree.error().Text());
    return std::nullopt;
  }
  // A tree with syntax errors is still returned: the caller writes it out beside the messages, and
  // the status stays ERROR.
  if (tree->HasErrors()) {
    for (std::string& e : tree->SyntaxErrors()) response->add_errors(std::move(e));
    response->set_status(pb::ERROR);
  } else {
    response->set_status(pb::OK);
  }
  return std::move(*tree);
}

// Overwrites the status ParseRequest set, but appends its message, so syntax errors already listed
// stay in the answer.
template <typename Response>
void Fail(const errors::Error& err, Response* response) {
  response->set_status(pb::FATAL);
  response->add_errors(err.Text());
}

}  // namespace

// The driver keeps a reference to `grammar`, so the grammar must outlive it too.
TreeSitterDriver::TreeSitterDriver(const Grammar& grammar, const RoleTable& roles,
                                   std::string version, std::string build,
                                   std::shared_ptr<server::Logger> log,
                                   std::chrono::nanoseconds parse_timeout)
    : grammar_(grammar),
      roles_(roles, grammar.language()),
      parse_timeout_(parse_timeout),
      version_(std::move(version)),
      build_(std::move(build)),
      log_(std::move(log)) {}

WireParse TreeSitterDriver::ParseWire(const pb::ParseRequest& request) {
  auto start = Clock::now();
  log_->Debugf("parse request, %d bytes", request.content().size());
  WireParse out;
  pb::ParseResponse head;
  std::string text;
  if (auto tree = ParseRequest(grammar_, request, parse_timeout_, &text, &head)) {
    if (auto err = WriteUast(*tree, roles_, kUastField, &out.uast)) {
      // Writing may have stopped midway, and a part of a UAST must not follow the head.
      out.uast = std::string();
      Fail(err, &head);
    }
  }
  // Taken after the UAST is written, so the time covers decoding, parsing and writing. The head is
  // encoded last because status, errors and elapsed are final only here.
  SetElapsed(start, head.mutable_elapsed());
  out.head = rpc::Encode(head);
  return out;
}

pb::ParseResponse TreeSitterDriver::Parse(const pb::ParseRequest& request) {
  WireParse wire = ParseWire(request);
  pb::ParseResponse response;
  // Protobuf fields may come in any order, so the head's bytes followed by those of field 4 read
  // as one ParseResponse.
  if (auto err = rpc::Decode(wire.head + wire.uast, &response)) {
    response.Clear();
    Fail(err, &response);
    // Touching the field makes it present with a zero duration.
    response.mutable_elapsed();
  }
  return response;
}

pb::NativeParseResponse TreeSitterDriver::NativeParse(const pb::NativeParseRequest& req) {
  auto start = Clock::now();
  pb::NativeParseResponse resp;
  const pb::NativeParseRequest* request = &req;
  pb::NativeParseResponse* response = &resp;
  log_->Debugf("native parse request, %d bytes", request->content().size());
  std::string text;
  if (auto tree = ParseRequest(grammar_, *request, parse_timeout_, &text, response)) {
    auto json = NativeJson(*tree);
    if (json) {
      response->set_ast(std::move(*json));
    } else {
      Fail(json.error(), response);
    }
  }
  SetElapsed(start, response->mutable_elapsed());
  return resp;
}

pb::VersionResponse TreeSitterDriver::Version(const pb::VersionRequest&) {
  pb::VersionResponse resp;
  pb::VersionResponse* response = &resp;
  response->set_version(version_);
  response->mutable_elapsed();
  google::protobuf::Timestamp build;
  build.set_seconds(rpc::kZeroTimeSeconds);  // the zero time, for a build without a time
  // A build that is not a timestamp, such as "undefined", is answered as the zero time. Seconds
  // and nanos are both reset, so nothing a failed conversion wrote remains.
  if (!google::protobuf::util::TimeUtil::FromString(build_, &build)) {
    build.set_seconds(rpc::kZeroTimeSeconds);
    build.set_nanos(0);
  }
  *response->mutable_build() = build;
  return resp;
}

}  // namespace quorle::drivers::treesitter
