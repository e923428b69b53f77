// The tree-sitter drivers' speed and memory on the committed sample of each language, repeated to
// ~100 KB (repeats of a header that may appear only once can add a few syntax errors, counted in
// "syntax_errors"). Each speed benchmark times, in every iteration, tree-sitter's bare parse of
// the same text and then the driver's work, one after the other, so both meet the machine in the
// same state; the iteration's time is the driver's, and the counters say:
//   bare_ms   tree-sitter's parse alone (ts_parser_parse_string, the tree deleted)
//   ratio     the driver's time over the bare parse's
// In process the clock is the thread's CPU time; through the daemon, wall time.
//
//   BM_Parse/<key>        the driver's Parse: decoding, parse, syntax errors, the UAST in its
//                         wire form (answer_bytes)
//   BM_NativeParse/<key>  the driver's NativeParse: the compact JSON tree in its wire form
//                         (answer_bytes; size_ratio: over the source)
//   BM_Memory/<key>/<Parse|NativeParse>  one answer to a ~2 MB file: the process's peak resident
//                         memory above its size before (peak_mb), against the answer on the wire
//                         (answer_mb) and the tree-sitter tree (tree_mb); bound_ratio is peak_mb
//                         over 4 * answer_mb + tree_mb
//   BM_QueryView/<key>    a query over that UAST (sdk/query): building the view and selecting
//                         every function's name, as `quorle query` does for each file
// With --through-daemon (root; builds the images, starts a registry and quorled):
//   BM_DaemonParse/<key>  the full Parse request through quorled to the driver's container, the
//                         answer decoded on an arena as a client of many files does it
// With --as-client the process holds memory as the `quorle` client does when it parses or queries
// many files (cli/quorle/memory.h): for BM_DaemonParse, whose client side is such a client's, and
// for BM_QueryView beside it (a query run's cost against the parse it follows). The in-process
// rows are measured without it: a driver keeps memory its own way (sdk/server/memory.h).
//
//   treesitter_bench [--through-daemon] [--as-client] [benchmark flags]
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>

#include "cli/quorle/memory.h"
#include "drivers/treesitter/driver.h"
#include "drivers/treesitter/syntax_tree.h"
#include "drivers/treesitter/testing/deployment.h"
#include "drivers/treesitter/testing/samples.h"
#include "sdk/query/query.h"
#include "sdk/rpc/wire.h"

namespace quorle::drivers::treesitter {
namespace {

using testing::QuietLog;

constexpr size_t kFileSize = 100 * 1024;
constexpr size_t kLargeFileSize = 2 << 20;

// The sample of `key` repeated until it reaches `size`.
std::string Source(const std::string& key, size_t size) {
  std::string sample = testing::Sample(key, "sample");
  std::string out;
  while (out.size() < size) out += sample + "\n";
  return out;
}

double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// tree-sitter alone: a parser, the parse, the tree deleted.
void BareParse(const Grammar& grammar, const std::string& text) {
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, grammar.language());
  TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), text.size());
  benchmark::DoNotOptimize(tree);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
}

// What one answer of the driver came to.
struct Answer {
  bool fatal = false;
  std::string error;
  size_t errors = 0;
  size_t bytes = 0;  // on the wire
};

// The driver's whole work for one request, up to the answer's wire bytes.
using Work = std::function<Answer(TreeSitterDriver&, const std::string&)>;

Answer ParseWork(TreeSitterDriver& driver, const std::string& text) {
  pb::ParseRequest request;
  request.set_content(text);
  // As the driver serves it: the answer's wire bytes, the UAST written straight in its wire form.
  WireParse wire = driver.ParseWire(request);
  pb::ParseResponse head;
  if (auto err = rpc::Decode(wire.head, &head)) return {true, err.Text(), 0, 0};
  return {head.status() == pb::FATAL, head.errors_size() > 0 ? head.errors(0) : "",
          static_cast<size_t>(head.errors_size()), wire.head.size() + wire.uast.size()};
}

Answer NativeParseWork(TreeSitterDriver& driver, const std::string& text) {
  pb::NativeParseRequest request;
  request.set_content(text);
  pb::NativeParseResponse response = driver.NativeParse(request);
  std::string wire = rpc::Encode(response);
  return {response.status() == pb::FATAL, response.errors_size() > 0 ? response.errors(0) : "",
          static_cast<size_t>(response.errors_size()), wire.size()};
}

// The driver of `grammar` with its built-in role table, or null with the benchmark skipped.
std::unique_ptr<TreeSitterDriver> MakeDriver(benchmark::State& state, const Grammar* grammar) {
  auto roles = RoleTable::Builtin(grammar->key);
  if (!roles) {
    state.SkipWithError(roles.error().Text().c_str());
    return nullptr;
  }
  return std::make_unique<TreeSitterDriver>(*grammar, **roles, "bench", "undefined", QuietLog());
}

void Driver(benchmark::State& state, const Grammar* grammar, const std::string& text,
            const Work& work) {
  auto made = MakeDriver(state, grammar);
  if (!made) return;
  TreeSitterDriver& driver = *made;
  double bare = 0, full = 0;
  Answer answer;
  for (auto _ : state) {
    double t0 = ThreadSeconds();
    BareParse(*grammar, text);
    double t1 = ThreadSeconds();
    answer = work(driver, text);
    double t2 = ThreadSeconds();
    if (answer.fatal) {
      state.SkipWithError(answer.error.c_str());
      return;
    }
    bare += t1 - t0;
    full += t2 - t1;
    state.SetIterationTime(t2 - t1);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
  state.counters["bare_ms"] = bare * 1e3 / static_cast<double>(state.iterations());
  state.counters["ratio"] = full / bare;
  state.counters["syntax_errors"] = answer.errors;
  state.counters["source_bytes"] = text.size();
  state.counters["answer_bytes"] = answer.bytes;
  state.counters["size_ratio"] = static_cast<double>(answer.bytes) / text.size();
}

// Bytes held by tree-sitter's allocations, counted through its allocator hooks.
std::atomic<int64_t> ts_live{0};

void* CountedMalloc(size_t n) {
  void* p = malloc(n);
  if (p) ts_live += malloc_usable_size(p);
  return p;
}
void* CountedCalloc(size_t n, size_t size) {
  void* p = calloc(n, size);
  if (p) ts_live += malloc_usable_size(p);
  return p;
}
void* CountedRealloc(void* p, size_t n) {
  size_t before = p ? malloc_usable_size(p) : 0;
  void* q = realloc(p, n);
  if (q) ts_live += static_cast<int64_t>(malloc_usable_size(q)) - static_cast<int64_t>(before);
  return q;
}
void CountedFree(void* p) {
  if (p) ts_live -= malloc_usable_size(p);
  free(p);
}

// A line of /proc/self/status in kB ("VmHWM", "VmRSS").
double StatusMb(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":")) return std::stod(line.substr(name.size() + 1)) / 1024.0;
  }
  return 0;
}

void Memory(benchmark::State& state, const Grammar* grammar, const std::string& text,
            const Work& work) {
  auto made = MakeDriver(state, grammar);
  if (!made) return;
  TreeSitterDriver& driver = *made;
  double tree_mb = 0, peak_mb = 0, answer_mb = 0;
  for (auto _ : state) {
    {
      auto tree = SyntaxTree::Parse(*grammar, text);
      if (!tree) {
        state.SkipWithError(tree.error().Text().c_str());
        return;
      }
      tree_mb = static_cast<double>(ts_live.load()) / (1 << 20);
    }
    // From a trimmed heap and a fresh high-water mark: what one answer needs at most.
    malloc_trim(0);
    double before = StatusMb("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";
    Answer answer = work(driver, text);
    peak_mb = StatusMb("VmHWM") - before;
    answer_mb = static_cast<double>(answer.bytes) / (1 << 20);
    if (answer.fatal) {
      state.SkipWithError(answer.error.c_str());
      return;
    }
  }
  state.counters["source_mb"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["tree_mb"] = tree_mb;
  state.counters["answer_mb"] = answer_mb;
  state.counters["peak_mb"] = peak_mb;
  state.counters["bound_ratio"] = peak_mb / (4 * answer_mb + tree_mb);
}

void QueryView(benchmark::State& state, const Grammar* grammar, std::string text) {
  auto driver = MakeDriver(state, grammar);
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

void DaemonParse(benchmark::State& state, testing::Deployment* deployment, const Grammar* grammar,
                 const std::string& text) {
  pb::ParseRequest request;
  request.set_language(std::string(grammar->key));
  request.set_content(text);
  double bare = 0, full = 0;
  for (auto _ : state) {
    double t0 = WallSeconds();
    BareParse(*grammar, text);
    double t1 = WallSeconds();
    // The answer is decoded on an arena, as a client that parses many files does it.
    google::protobuf::Arena arena(rpc::AnswerArenaOptions());
    grpc::ClientContext ctx;
    auto response = deployment->Client().Call(protocol::kParse, &ctx, request, &arena);
    double t2 = WallSeconds();
    if (!response || (*response)->status() == pb::FATAL) {
      state.SkipWithError(response ? (*response)->errors(0).c_str()
                                   : response.error().Text().c_str());
      return;
    }
    bare += t1 - t0;
    full += t2 - t1;
    state.SetIterationTime(t2 - t1);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
  state.counters["bare_ms"] = bare * 1e3 / static_cast<double>(state.iterations());
  state.counters["ratio"] = full / bare;
  state.counters["source_bytes"] = text.size();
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
    } else if (std::strcmp(argv[i], "--as-client") == 0) {
      quorle::cli::KeepFreedMemory();
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  ts_set_allocator(CountedMalloc, CountedCalloc, CountedRealloc, CountedFree);

  std::unique_ptr<testing::Deployment> deployment;
  if (through_daemon) {
    std::vector<std::string> keys;
    for (const Grammar& g : AllGrammars()) keys.emplace_back(g.key);
    deployment = std::make_unique<testing::Deployment>(keys);
  }
  const std::pair<const char*, Work> works[] = {{"Parse", ParseWork},
                                                {"NativeParse", NativeParseWork}};
  for (const Grammar& g : AllGrammars()) {
    std::string key(g.key);
    std::string text = Source(key, kFileSize);
    std::string large = Source(key, kLargeFileSize);
    for (const auto& [name, work] : works) {
      benchmark::RegisterBenchmark(("BM_" + std::string(name) + "/" + key).c_str(), Driver, &g,
                                   text, work)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
    for (const auto& [name, work] : works) {
      benchmark::RegisterBenchmark(("BM_Memory/" + key + "/" + name).c_str(), Memory, &g, large,
                                   work)
          ->Iterations(1);
    }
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
                                   &g, text)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
