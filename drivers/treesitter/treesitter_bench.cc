// The tree-sitter drivers' speed on a ~100 KB source file per language (the committed sample,
// repeated; repeats of a header that may appear only once can add a few syntax errors, counted
// in "syntax_errors"):
//   BM_BareParse/<key>   tree-sitter's parse alone
//   BM_ParseUast/<key>   the driver's Parse in process: decoding, parse, syntax errors, UAST
//   BM_QueryView/<key>   a query over that UAST (sdk/query): building the view and selecting
//                        every function's name, as `quorle query` does for each file
// With --through-daemon (root; builds the images, starts a registry and quorled):
//   BM_DaemonParse/<key> the full Parse request through quorled to the driver's container
// With --as-query-command the process holds memory as `quorle query` does (cli/quorle/memory.h),
// for BM_QueryView beside BM_DaemonParse: a query run's cost against the parse it follows.
//
//   treesitter_bench [--through-daemon] [--as-query-command] [benchmark flags]
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "cli/quorle/memory.h"
#include "drivers/treesitter/driver.h"
#include "drivers/treesitter/syntax_tree.h"
#include "drivers/treesitter/testing/deployment.h"
#include "sdk/query/query.h"

namespace quorle::drivers::treesitter {
namespace {

const std::map<std::string, std::string> kExtensions = {
    {"python", "py"}, {"javascript", "js"}, {"typescript", "ts"}, {"go", "go"},
    {"java", "java"}, {"ruby", "rb"},       {"shell", "sh"},      {"c", "c"},
    {"cpp", "cpp"},   {"csharp", "cs"},     {"php", "php"},       {"rust", "rs"}};

constexpr size_t kFileSize = 100 * 1024;

// The sample of `key` repeated until it reaches kFileSize.
std::string Source(const std::string& key) {
  std::ifstream in(QUORLE_SOURCE_DIR "/drivers/treesitter/testdata/" + key + "/sample." +
                   kExtensions.at(key));
  std::stringstream s;
  s << in.rdbuf();
  std::string sample = s.str();
  if (sample.empty()) return sample;
  std::string out;
  while (out.size() < kFileSize) out += sample + "\n";
  return out;
}

std::shared_ptr<server::Logger> QuietLog() {
  return *server::LoggerFactory{"error", "", "text"}.New();
}

void BareParse(benchmark::State& state, const Grammar* grammar, std::string text) {
  for (auto _ : state) {
    auto tree = SyntaxTree::Parse(*grammar, text);
    if (!tree) {
      state.SkipWithError(tree.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(tree->Root());
  }
  state.SetBytesProcessed(state.iterations() * text.size());
  state.counters["file_bytes"] = text.size();
}

// The driver of `grammar` with its built-in role table, or null with the benchmark skipped.
std::unique_ptr<TreeSitterDriver> Driver(benchmark::State& state, const Grammar* grammar) {
  auto roles = RoleTable::Builtin(grammar->key);
  if (!roles) {
    state.SkipWithError(roles.error().Text().c_str());
    return nullptr;
  }
  return std::make_unique<TreeSitterDriver>(*grammar, **roles, "bench", "undefined", QuietLog());
}

void ParseUast(benchmark::State& state, const Grammar* grammar, std::string text) {
  auto driver = Driver(state, grammar);
  if (!driver) return;
  pb::ParseRequest request;
  request.set_content(text);
  size_t errors = 0, wire = 0;
  // As the driver serves it: the response on an arena of the same shape.
  google::protobuf::ArenaOptions options;
  options.start_block_size = 64 << 10;
  options.max_block_size = 1 << 20;
  for (auto _ : state) {
    google::protobuf::Arena arena(options);
    auto* response = google::protobuf::Arena::CreateMessage<pb::ParseResponse>(&arena);
    driver->ParseInto(request, response);
    if (response->status() == pb::FATAL) {
      state.SkipWithError(response->errors(0).c_str());
      return;
    }
    errors = response->errors_size();
    state.PauseTiming();
    wire = response->ByteSizeLong();
    state.counters["arena_bytes"] = arena.SpaceUsed();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * text.size());
  state.counters["syntax_errors"] = errors;
  state.counters["answer_bytes"] = wire;
}

void QueryView(benchmark::State& state, const Grammar* grammar, std::string text) {
  auto driver = Driver(state, grammar);
  if (!driver) return;
  pb::ParseRequest request;
  request.set_content(text);
  const pb::ParseResponse response = driver->Parse(request);
  auto names = query::Query::Compile("//*[@Function and @Name]/@token");
  if (!names || !response.has_uast()) {
    state.SkipWithError("no query or no tree");
    return;
  }
  size_t matches = 0, nodes = 0;
  for (auto _ : state) {
    auto view = query::View::Build(response.uast());
    if (!view) {
      state.SkipWithError(view.error().Text().c_str());
      return;
    }
    auto value = names->Evaluate(*view);
    if (!value) {
      state.SkipWithError(value.error().Text().c_str());
      return;
    }
    matches = value->nodes.size();
    nodes = view->Size();
  }
  state.SetBytesProcessed(state.iterations() * text.size());
  state.counters["nodes"] = nodes;
  state.counters["matches"] = matches;
}

void DaemonParse(benchmark::State& state, testing::Deployment* deployment, std::string key,
                 std::string text) {
  pb::ParseRequest request;
  request.set_language(key);
  request.set_content(text);
  for (auto _ : state) {
    grpc::ClientContext ctx;
    auto response = deployment->Client().Call(protocol::kParse, &ctx, request);
    if (!response || response->status() == pb::FATAL) {
      state.SkipWithError(response ? response->errors(0).c_str() : response.error().Text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

}  // namespace
}  // namespace quorle::drivers::treesitter

int main(int argc, char** argv) {
  using namespace quorle::drivers::treesitter;
  bool through_daemon = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--through-daemon") == 0) {
      through_daemon = true;
    } else if (std::strcmp(argv[i], "--as-query-command") == 0) {
      quorle::cli::KeepFreedMemory();
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  std::unique_ptr<testing::Deployment> deployment;
  if (through_daemon) {
    std::vector<std::string> keys;
    for (const Grammar& g : AllGrammars()) keys.emplace_back(g.key);
    deployment = std::make_unique<testing::Deployment>(keys);
  }
  for (const Grammar& g : AllGrammars()) {
    std::string key(g.key);
    std::string text = Source(key);
    benchmark::RegisterBenchmark(("BM_BareParse/" + key).c_str(), BareParse, &g, text)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_ParseUast/" + key).c_str(), ParseUast, &g, text)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_QueryView/" + key).c_str(), QueryView, &g, text)
        ->Unit(benchmark::kMillisecond);
    if (deployment) {
      // The first request installs the image and starts the pool: keep it out of the figures.
      pb::ParseRequest warm;
      warm.set_language(key);
      warm.set_content(text);
      grpc::ClientContext ctx;
      (void)deployment->Client().Call(quorle::protocol::kParse, &ctx, warm);
      benchmark::RegisterBenchmark(("BM_DaemonParse/" + key).c_str(), DaemonParse, deployment.get(),
                                   key, text)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
