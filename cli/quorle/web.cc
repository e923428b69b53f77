/*
 * Serves the playground page and a JSON API over HTTP, passing source text on to quorled. RunWeb
 * checks the listen address, registers the routes of a Playground, binds and then blocks until
 * interrupted. The POST handlers read their request with ReadSource, which fills in a missing
 * language through Detect, call the shared client and answer through Reply. A failed parse is
 * still answered with HTTP 200, its status and errors in the body; 400 is for malformed requests
 * and 500 for a query that fails in evaluation.
 */
#include "cli/quorle/web.h"

#include <httplib.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/quorle/interrupt.h"
#include "cli/quorle/web_assets.h"
#include "lanqo/classifier.h"
#include "lanqo/lanqo.h"
#include "sdk/query/query.h"

namespace quorle::cli {
namespace {

using Json = nlohmann::ordered_json;

// The languages the page offers: the pool keys of the tree-sitter drivers, and the names the
// detection gives them.
const char* const kLanguages[] = {"python", "javascript", "typescript", "go",     "java", "ruby",
                                  "shell",  "c",          "cpp",        "csharp", "php",  "rust"};
// The classifier's candidates in Detect. Keep them in step with kLanguages, whose keys are what
// /api/languages sends.
const lanqo::Languages kLanguageNames = {"Python", "JavaScript", "TypeScript", "Go",
                                         "Java",   "Ruby",       "Shell",      "C",
                                         "C++",    "C#",         "PHP",        "Rust"};

// The language of a source: from its file name and content as quorled would detect it, else,
// for a snippet typed without a file name, the classifier's best among the twelve the page offers.
std::string Detect(const std::string& filename, const std::string& content) {
  std::string name = lanqo::GetLanguage(filename, content);
  if (name.empty()) {
    // The classifier picks among these candidates, while GetLanguage above is not given the list.
    // If the ranking is empty too, the request goes on with an empty language.
    lanqo::Languages ranked = lanqo::GetLanguagesBySpecificClassifier(content, kLanguageNames,
                                                                      lanqo::DefaultClassifier());
    if (!ranked.empty()) name = ranked[0];
  }
  return name.empty() ? "" : PoolKey(name);
}

// A node and its subtree as the page reads it: type, token, roles in their text form, start and
// end as [offset, line, col], properties, children. Nodes come in pre-order, which is how the
// query answers refer to them.
Json TreeJson(const uast::Node& node) {
  // Empty fields are left out, so a reader must take a missing token, roles or children as empty.
  // Children keep their order because match numbers depend on it: for a root with children A and
  // B, where A has a child C, pre-order gives root 0, A 1, C 2, B 3.
  Json j;
  j["type"] = node.internal_type();
  if (!node.token().empty()) j["token"] = node.token();
  if (node.roles_size() > 0) {
    Json roles = Json::array();
    for (int r : node.roles()) roles.push_back(uast::RoleString(r));
    j["roles"] = std::move(roles);
  }
  auto position = [](const uast::Position& p) {
    return Json::array({p.offset(), p.line(), p.col()});
  };
  if (node.has_start_position()) j["start"] = position(node.start_position());
  if (node.has_end_position()) j["end"] = position(node.end_position());
  if (!node.properties().empty()) {
    Json props = Json::object();
    for (const auto& [k, v] : node.properties()) props[k] = v;
    j["properties"] = std::move(props);
  }
  if (node.children_size() > 0) {
    Json children = Json::array();
    for (const auto& c : node.children()) children.push_back(TreeJson(c));
    j["children"] = std::move(children);
  }
  return j;
}

void Reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  // Source text may hold bytes that are not valid UTF-8. The replace handler writes U+FFFD for
  // them, where the default handler would throw.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

void Error(httplib::Response& res, int status, const std::string& text) {
  Reply(res, status, Json{{"error", text}});
}

// What every API call sends: the source, and its language and file name when known.
struct Source {
  std::string content, language, filename;
};

// Reads the request's JSON; on failure answers 400 and returns false.
bool ReadSource(const httplib::Request& req, httplib::Response& res, Source& source, Json& body) {
  // With exceptions turned off, bad JSON gives a discarded value. Arrays and bare values are
  // refused as well, since the lookups below need keys.
  body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    Error(res, 400, "the body must be a JSON object");
    return false;
  }
  // A missing key passes and leaves the field empty; a value of another type, null included,
  // fails.
  auto text = [&](const char* key, std::string& out) {
    if (!body.contains(key)) return true;
    if (!body[key].is_string()) return false;
    out = body[key].get<std::string>();
    return true;
  };
  if (!text("content", source.content) || !text("language", source.language) ||
      !text("filename", source.filename)) {
    Error(res, 400, "content, language and filename must be strings");
    return false;
  }
  if (source.language.empty()) source.language = Detect(source.filename, source.content);
  return true;
}

// The fields common to the three POST answers. Nanoseconds become milliseconds: 2500000 is sent as
// 2.5.
Json Head(const Source& source, const Outcome& outcome) {
  return Json{{"language", source.language},
              {"status", outcome.status},
              {"errors", outcome.errors},
              {"elapsed_ms", static_cast<double>(outcome.elapsed_ns) / 1e6}};
}

// The handlers capture `this`, so the object must live until the server has stopped serving.
// httplib runs them on its own threads, and they share one client.
class Playground {
 public:
  explicit Playground(const WebOptions& options) {
    ClientOptions client_options;
    client_options.timeout = std::chrono::seconds(60);
    client_ = std::make_unique<Client>(options.address, client_options);
  }

  void Routes(httplib::Server& server) {
    // These paths must agree with FindWebAsset: one added here alone would be answered with an
    // empty body.
    server.Get(R"(/|/index\.html|/app\.js|/style\.css)",
               [](const httplib::Request& req, httplib::Response& res) {
                 WebAsset asset = FindWebAsset(req.path);
                 res.set_header("Content-Security-Policy",
                                "default-src 'self'; object-src 'none'; base-uri 'none'");
                 res.set_header("X-Content-Type-Options", "nosniff");
                 res.set_content(std::string(asset.body), std::string(asset.type));
               });
    server.Get("/api/languages", [](const httplib::Request&, httplib::Response& res) {
      Reply(res, 200, Json(std::vector<std::string>(std::begin(kLanguages), std::end(kLanguages))));
    });
    server.Post("/api/parse", [this](const httplib::Request& req, httplib::Response& res) {
      Source source;
      Json body;
      if (!ReadSource(req, res, source, body)) return;
      Outcome outcome = client_->Parse(source.filename, source.language, source.content, false);
      Json out = Head(source, outcome);
      if (outcome.uast) {
        auto view = query::View::Build(*outcome.uast);
        // If the view cannot be built, the count falls back to 0 and the tree is still sent.
        out["nodes"] = view ? view->Size() : 0;
        out["uast_bytes"] = outcome.uast->ByteSizeLong();
        out["uast"] = TreeJson(*outcome.uast);
      }
      Reply(res, 200, out);
    });
    server.Post("/api/native", [this](const httplib::Request& req, httplib::Response& res) {
      Source source;
      Json body;
      if (!ReadSource(req, res, source, body)) return;
      Outcome outcome = client_->Parse(source.filename, source.language, source.content, true);
      Json out = Head(source, outcome);
      out["native"] = outcome.native;
      Reply(res, 200, out);
    });
    server.Post("/api/query", [this](const httplib::Request& req, httplib::Response& res) {
      Source source;
      Json body;
      if (!ReadSource(req, res, source, body)) return;
      if (!body.contains("query") || !body["query"].is_string()) {
        return Error(res, 400, "query must be a string");
      }
      // Compiled before the parse, so a malformed query is refused without a call to quorled.
      auto query = query::Query::Compile(body["query"].get<std::string>());
      if (!query) return Error(res, 400, query.error().Text());
      Outcome outcome = client_->Parse(source.filename, source.language, source.content, false);
      Json out = Head(source, outcome);
      // The kind comes from the compiled query, so it is sent even when there is no tree to
      // evaluate.
      out["kind"] = query::ValueKindName(query->Kind());
      if (!outcome.uast) return Reply(res, 200, out);
      auto view = query::View::Build(*outcome.uast);
      // A view that fails to build is put in the same result type as a failed evaluation, so the
      // one check below answers 500 for both.
      auto value =
          view ? query->Evaluate(*view) : errors::Result<query::Value>(errors::Fail(view.error()));
      if (!value) return Error(res, 500, value.error().Text());
      switch (value->kind) {
        case query::ValueKind::kNodes: {
          Json matches = Json::array();
          // The numbers are sent without the tree; a caller resolves them against the /api/parse
          // answer for the same source.
          for (const query::Match& m : value->nodes) matches.push_back(m.index);
          out["matches"] = std::move(matches);
          break;
        }
        case query::ValueKind::kNumber:
          out["value"] = value->number;
          break;
        case query::ValueKind::kString:
          out["value"] = value->string;
          break;
        case query::ValueKind::kBoolean:
          out["value"] = value->boolean;
          break;
      }
      Reply(res, 200, out);
    });
  }

 private:
  std::unique_ptr<Client> client_;
};

}  // namespace

int RunWeb(const WebOptions& options) {
  const size_t colon = options.listen.rfind(':');
  int port = -1;
  if (colon != std::string::npos) {
    try {
      port = std::stoi(options.listen.substr(colon + 1));
    } catch (const std::exception&) {
    }
  }
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "quorle: --listen %s: expected host:port\n", options.listen.c_str());
    return 2;
  }
  const std::string host = options.listen.substr(0, colon);

  httplib::Server server;
  // Before any thread starts, so that every thread inherits the blocked signals.
  Interrupt interrupt([&server] { server.stop(); });
  // Done before requests can arrive, as their handlers call lanqo when no language is given.
  lanqo::LoadDetectionData();
  Playground playground(options);
  playground.Routes(server);
  server.set_payload_max_length(options.max_request);
  // httplib calls this for error statuses, including those the handlers set through Error, so a
  // body already written is kept. An unknown path arrives with none and gets {"error":"HTTP status
  // 404"}. For 413 the text names the limit, 4194304 bytes by default.
  server.set_error_handler([&options](const httplib::Request&, httplib::Response& res) {
    if (res.status == 413) {
      Error(res, 413,
            "request body larger than the limit of " + std::to_string(options.max_request) +
                " bytes");
    } else if (res.body.empty()) {
      Error(res, res.status, "HTTP status " + std::to_string(res.status));
    }
  });
  // Binding is separate from serving, so a port in use gives exit status 1 and the address is
  // announced after the port is held.
  if (!server.bind_to_port(host, port)) {
    std::fprintf(stderr, "quorle: cannot listen on %s\n", options.listen.c_str());
    return 1;
  }
  std::fprintf(stderr, "quorle: playground on http://%s/ (quorled at %s)\n", options.listen.c_str(),
               options.address.c_str());
  // Blocks until the Interrupt callback calls server.stop().
  server.listen_after_bind();
  return 0;
}

}  // namespace quorle::cli
