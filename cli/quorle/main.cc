// quorle: parse source files through quorled.
//
//   quorle parse FILE                 the file's UAST in the printed form
//   quorle parse --json FILE          the UAST as JSON
//   quorle parse --native FILE        the native tree: printed one node a line when the driver
//                                     answers the compact JSON (native_tree.h), else as it is
//   quorle parse --native --json FILE the native tree as the driver wrote it
//   quorle parse DIR|FILE...          batch: one JSON line per file (see batch.h)
//   quorle query EXPR DIR|FILE...     an XPath query over each file's UAST: one JSON line per
//                                     match (see query_report.h and docs/query.md)
//   quorle web                        the playground: a page showing the trees of any source
//                                     (see web.h and docs/web.md)
//   quorle version                    this program's version and the daemon's
//
// Exit status: 0 when every file parsed with status OK (a batch or a query: when no file was
// answered FATAL or failed); 1 otherwise, or when the daemon cannot be reached; 2 for a command
// line that does not parse or a query that does not compile (nothing is sent then); 130 when a
// batch was interrupted.
#include <google/protobuf/util/json_util.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/quorle/batch.h"
#include "cli/quorle/client.h"
#include "cli/quorle/interrupt.h"
#include "cli/quorle/memory.h"
#include "cli/quorle/native_tree.h"
#include "cli/quorle/query_report.h"
#include "cli/quorle/walk.h"
#include "cli/quorle/web.h"
#include "lanqo/lanqo.h"
#include "sdk/uast/node.h"

#ifndef QUORLE_VERSION
#define QUORLE_VERSION "undefined"
#endif
#ifndef QUORLE_BUILD
#define QUORLE_BUILD "undefined"
#endif

namespace quorle::cli {
namespace {

struct ParseFlags {
  std::string address = kDefaultAddress;
  std::string language;
  bool json = false;
  bool native = false;
  bool tree = false;
  int jobs = 8;
  double timeout = 0;
  std::vector<std::string> paths;
  // quorle query
  std::string expression;
  bool count = false;
};

// Prints one error line: "quorle: <text>", line breaks inside it made spaces.
int Fail(const std::string& text, int status = 1) {
  std::string line = text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "quorle: %s\n", line.c_str());
  return status;
}

ClientOptions Options(const ParseFlags& flags) {
  ClientOptions options;
  options.timeout = std::chrono::milliseconds(static_cast<int64_t>(flags.timeout * 1000));
  return options;
}

// One named file: the printed tree (or JSON, or the native tree) on standard output, the
// daemon's errors on standard error.
int ParseOne(const ParseFlags& flags) {
  const std::string& path = flags.paths[0];
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errors::Error::Errno(errno, "open " + path).Text());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string content = buffer.str();
  std::string language = flags.language;
  if (language.empty()) language = PoolKey(lanqo::GetLanguage(path, content));

  Client client(flags.address, Options(flags));
  Outcome outcome = client.Parse(path, language, content, flags.native);
  if (outcome.status == "failed") {
    return Fail("cannot parse " + path + " at " + flags.address + ": " + outcome.errors[0]);
  }
  if (flags.native && !flags.json && IsCompactTree(outcome.native)) {
    auto err = PrintNativeTree(outcome.native, [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
    });
    if (err) {
      std::fflush(stdout);
      return Fail(path + ": " + err.Text());
    }
  } else if (flags.native) {
    std::fwrite(outcome.native.data(), 1, outcome.native.size(), stdout);
    if (!outcome.native.empty() && outcome.native.back() != '\n') std::fputc('\n', stdout);
  } else if (outcome.uast && flags.json) {
    std::string json;
    google::protobuf::util::JsonPrintOptions options;
    options.add_whitespace = true;
    if (auto s = google::protobuf::util::MessageToJsonString(*outcome.uast, &json, options);
        !s.ok()) {
      return Fail(std::string(s.message()));
    }
    std::fputs(json.c_str(), stdout);
  } else if (outcome.uast) {
    std::fputs(uast::PrettyString(outcome.uast.get(), uast::FlagAll).c_str(), stdout);
  }
  std::fflush(stdout);
  for (const std::string& e : outcome.errors) Fail(path + ": " + outcome.status + ": " + e, 1);
  return outcome.status == "ok" ? 0 : 1;
}

// Many files through the batch (batch.h): the parse lines, or the reports of `reporter`.
int RunFiles(const ParseFlags& flags, Reporter reporter) {
  KeepFreedMemory();
  // Before the client: gRPC's threads must inherit the blocked signals.
  Interrupt interrupt;
  auto files = CollectFiles(flags.paths);
  if (!files) return Fail(files.error().Text());
  lanqo::LoadDetectionData();
  Client client(flags.address, Options(flags));
  // A daemon that cannot be reached is one clear line, not a failed line for every file.
  if (auto err = client.WaitConnected(std::chrono::seconds(5))) {
    return Fail("cannot reach quorled at " + flags.address + ": " + err.Text());
  }
  BatchOptions options;
  options.jobs = flags.jobs;
  options.language = flags.language;
  options.native = flags.native;
  options.tree = flags.tree;
  options.progress = isatty(STDERR_FILENO) == 1;
  options.reporter = std::move(reporter);
  Summary summary = RunBatch(client, *files, options, stdout, stderr, interrupt.Requested());
  std::fprintf(stderr, "quorle: %s\n", summary.Line().c_str());
  if (summary.interrupted) return 130;
  return summary.fatal + summary.failed > 0 ? 1 : 0;
}

// The query is compiled before anything is sent: a malformed one costs no request.
int QueryFiles(const ParseFlags& flags) {
  auto query = query::Query::Compile(flags.expression);
  if (!query) return Fail(query.error().Text(), 2);
  if (flags.count && query->Kind() != query::ValueKind::kNodes) {
    return Fail("--count counts selected nodes; this query gives a " +
                    std::string(query::ValueKindName(query->Kind())),
                2);
  }
  return RunFiles(flags, QueryReporter(*query, flags.count));
}

int Version(const std::string& address) {
  std::printf("quorle version %s (build %s)\n", QUORLE_VERSION, QUORLE_BUILD);
  std::fflush(stdout);
  Client client(address);
  auto version = client.Version();
  if (!version) return Fail("cannot reach quorled at " + address + ": " + version.error().Text());
  std::printf("quorled version %s\n", version->c_str());
  return 0;
}

int Main(int argc, char** argv) {
  CLI::App app{"quorle parses source files into syntax trees through the quorled daemon."};
  app.name("quorle");
  app.require_subcommand(1);
  const std::string address_help =
      "parse service of quorled: host:port, unix:/path, or a list such as "
      "ipv4:10.0.0.1:9432,10.0.0.2:9432 (requests are spread round-robin over every address); "
      "the default is the listener scripts/run.sh starts quorled on";

  // The options every command that sends files shares.
  auto add_request_options = [&address_help](CLI::App* command, ParseFlags& flags) {
    command->add_option("--address", flags.address, address_help)->capture_default_str();
    command->add_option("--language", flags.language,
                        "language of every file (its pool key, such as python or cpp); detected "
                        "from each file's name and content when not given");
    command->add_option("--jobs,-j", flags.jobs, "batch: requests sent at a time")
        ->capture_default_str()
        ->check(CLI::Range(1, 1024));
    command
        ->add_option("--timeout", flags.timeout,
                     "seconds one request may take before it fails; 0 for no limit")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
  };

  ParseFlags flags;
  CLI::App* parse = app.add_subcommand(
      "parse",
      "Parse files. One file: its UAST in the printed form. Directories or several files: one "
      "JSON line per file (path, language, status, errors), walking directories and skipping "
      ".git and binary files; a summary on standard error.");
  add_request_options(parse, flags);
  parse->add_flag("--json", flags.json,
                  "one file: print the UAST as JSON (with --native: the native tree's JSON as the "
                  "driver wrote it)");
  parse->add_flag("--native", flags.native,
                  "ask for the native syntax tree instead of the UAST (one file: printed one node "
                  "a line)");
  parse->add_flag("--tree", flags.tree, "batch: put the tree (uast, or native) in every line");
  parse->add_option("paths", flags.paths, "files and directories")->required();

  ParseFlags query_flags;
  CLI::App* query_command = app.add_subcommand(
      "query",
      "Ask an XPath 1.0 query of the UAST of every file: one JSON line per match (path, "
      "language, type, token, start, end, roles), or per file for a query that computes a "
      "number, string or boolean. Each node is an element named by its internal type, with "
      "@token, @start-line and the other positions, one attribute per role (@Function, @Name) "
      "and one per property; see docs/query.md. Directories are walked as by parse.");
  add_request_options(query_command, query_flags);
  query_command->add_flag("--count", query_flags.count,
                          "one line per file with the number of matches");
  query_command->add_option("query", query_flags.expression, "the XPath expression")->required();
  query_command->add_option("paths", query_flags.paths, "files and directories")->required();

  WebOptions web_options;
  double web_max_mib = 4;
  CLI::App* web = app.add_subcommand(
      "web",
      "Serve the playground: a page that shows the UAST and the native tree of any source "
      "through quorled, and runs queries over it.");
  web->add_option("--listen", web_options.listen, "host:port the page is served on")
      ->capture_default_str();
  web->add_option("--address", web_options.address, address_help)->capture_default_str();
  web->add_option("--max-request", web_max_mib,
                  "largest request body in MiB (quorled's message limit by default)")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 2047.0));

  std::string version_address = kDefaultAddress;
  CLI::App* version = app.add_subcommand("version", "Print the version of quorle and of quorled.");
  version->add_option("--address", version_address, address_help)->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    return Fail(e.what(), 2);
  }

  if (version->parsed()) return Version(version_address);
  if (query_command->parsed()) return QueryFiles(query_flags);
  if (web->parsed()) {
    web_options.max_request = static_cast<size_t>(web_max_mib * (1 << 20));
    return RunWeb(web_options);
  }
  bool batch = flags.paths.size() > 1 || parse->count("--jobs") > 0;
  for (const auto& p : flags.paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) batch = true;
  }
  if (batch && flags.json) return Fail("--json prints one file; batch lines are JSON already", 2);
  return batch ? RunFiles(flags, nullptr) : ParseOne(flags);
}

}  // namespace
}  // namespace quorle::cli

int main(int argc, char** argv) { return quorle::cli::Main(argc, argv); }
