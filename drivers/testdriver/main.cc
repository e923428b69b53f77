// quorle's test driver: a driver program that keeps the driver contract and whose behaviour is
// steered by the content it is sent, so that tests can provoke every case the daemon handles.
//
// Command line: --log-level L --log-format F --log-fields JSON --network unix --address PATH
// (also accepted as --name=value). It serves the parse protocol on PATH until SIGTERM.
//
// Content commands, on the first line of the content:
//   "sleep <ms>"   answer after sleeping that many milliseconds
//   "exit"         end the process without answering
//   "error"        answer status ERROR with the error "test driver error"
//   "fatal"        answer status FATAL with the error "test driver fatal"
//   "big <bytes>"  answer a tree whose token is that many bytes long
//   "alloc <mib>"  take that many mebibytes of memory (and touch them), then answer
// Any other content is answered with status OK and a tree built from its lines: a root "File"
// with one child "Line" per line, each with the line as its token and its positions.
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drivers/server/driver_server.h"
#include "sdk/protocol/protocol.h"
#include "sdk/rpc/wire.h"
#include "sdk/server/logger.h"

namespace quorle::testdriver {
namespace {

namespace pb = quorle::sdk::v1::protocol;
namespace uast = quorle::sdk::v1::uast;

// What the first line of the content asks for.
struct Command {
  std::string verb;
  long arg = 0;
};

Command ParseCommand(const std::string& content) {
  std::string first = content.substr(0, content.find('\n'));
  Command c;
  size_t space = first.find(' ');
  c.verb = first.substr(0, space);
  if (space != std::string::npos) c.arg = std::strtol(first.c_str() + space + 1, nullptr, 10);
  return c;
}

uast::Node BuildTree(const pb::ParseRequest& req) {
  uast::Node root;
  root.set_internal_type("File");
  root.add_roles(uast::FILE);
  (*root.mutable_properties())["language"] = req.language();
  (*root.mutable_properties())["filename"] = req.filename();
  auto* start = root.mutable_start_position();
  start->set_offset(0);
  start->set_line(1);
  start->set_col(1);
  const std::string& content = req.content();
  size_t offset = 0;
  uint32_t line = 1;
  while (offset < content.size()) {
    size_t end = content.find('\n', offset);
    if (end == std::string::npos) end = content.size();
    uast::Node* child = root.add_children();
    child->set_internal_type("Line");
    child->add_roles(uast::STATEMENT);
    child->set_token(content.substr(offset, end - offset));
    child->mutable_start_position()->set_offset(offset);
    child->mutable_start_position()->set_line(line);
    child->mutable_start_position()->set_col(1);
    child->mutable_end_position()->set_offset(end);
    child->mutable_end_position()->set_line(line);
    child->mutable_end_position()->set_col(end - offset + 1);
    offset = end + 1;
    ++line;
  }
  auto* stop = root.mutable_end_position();
  stop->set_offset(content.size());
  stop->set_line(line);
  stop->set_col(1);
  return root;
}

// Applies the content's command; returns false when the answer is a failure status (filled in).
template <typename Response>
bool Obey(const std::string& content, Response* resp) {
  Command c = ParseCommand(content);
  if (c.verb == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(c.arg));
  } else if (c.verb == "exit") {
    std::_Exit(3);
  } else if (c.verb == "alloc") {
    // Kept until the process ends: the memory is the point.
    static std::vector<std::unique_ptr<char[]>> taken;
    for (long i = 0; i < c.arg; ++i) {
      taken.emplace_back(new char[1 << 20]);
      std::memset(taken.back().get(), 1, 1 << 20);
    }
  } else if (c.verb == "error" || c.verb == "fatal") {
    resp->set_status(c.verb == "error" ? pb::ERROR : pb::FATAL);
    resp->add_errors("test driver " + c.verb);
    return false;
  }
  return true;
}

class Driver final : public protocol::Service {
 public:
  explicit Driver(std::shared_ptr<server::Logger> log) : log_(std::move(log)) {}

  pb::ParseResponse Parse(const pb::ParseRequest& req) override {
    log_->Debugf("parse request, language %q, %d bytes", req.language(), req.content().size());
    pb::ParseResponse resp;
    resp.mutable_elapsed();
    if (!Obey(req.content(), &resp)) return resp;
    *resp.mutable_uast() = BuildTree(req);
    Command c = ParseCommand(req.content());
    if (c.verb == "big") resp.mutable_uast()->set_token(std::string(c.arg, 'x'));
    return resp;
  }

  pb::NativeParseResponse NativeParse(const pb::NativeParseRequest& req) override {
    pb::NativeParseResponse resp;
    resp.mutable_elapsed();
    if (!Obey(req.content(), &resp)) return resp;
    Command c = ParseCommand(req.content());
    if (c.verb == "big") {
      resp.set_ast(std::string(c.arg, 'x'));
      return resp;
    }
    pb::ParseRequest as_parse;
    as_parse.set_language(req.language());
    as_parse.set_filename(req.filename());
    as_parse.set_content(req.content());
    std::string json;
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    auto status = google::protobuf::util::MessageToJsonString(BuildTree(as_parse), &json, options);
    if (!status.ok()) {
      resp.set_status(pb::FATAL);
      resp.add_errors(std::string(status.message()));
      return resp;
    }
    resp.set_ast(json);
    return resp;
  }

  pb::VersionResponse Version(const pb::VersionRequest&) override {
    pb::VersionResponse resp;
    resp.set_version("test-driver");
    resp.mutable_elapsed();
    resp.mutable_build()->set_seconds(rpc::kZeroTimeSeconds);
    return resp;
  }

 private:
  std::shared_ptr<server::Logger> log_;
};

}  // namespace
}  // namespace quorle::testdriver

int main(int argc, char** argv) {
  return quorle::drivers::RunDriver(argc, argv, [](std::shared_ptr<quorle::server::Logger> log) {
    return std::make_shared<quorle::testdriver::Driver>(std::move(log));
  });
}
