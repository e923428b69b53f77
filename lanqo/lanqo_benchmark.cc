// Speed of the detection building blocks.
//
//   ninja -C <build> lanqo_benchmark && <build>/lanqo/lanqo_benchmark
//
// The tokenizer runs on a 100,000-byte mix of the real source files of testdata/samples (C,
// C++, Go, Java, JavaScript, Python, Ruby, Rust, shell, SQL, HTML, CSS, Markdown, YAML, make),
// repeated in turn up to the most it ever reads of one file, and on each file alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/build_paths.h"
#include "lanqo/content.h"
#include "lanqo/internal/tokenizer/tokenizer.h"
#include "lanqo/languages.h"
#include "lanqo/tables.h"

namespace quorle::lanqo {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::abort();
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The files of testdata/samples, in name order.
const std::vector<std::string>& Samples() {
  static const std::vector<std::string> samples = [] {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(build::kSourceDir) +
                                                                 "/lanqo/testdata/samples")) {
      paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> files;
    for (const auto& path : paths) files.push_back(ReadFile(path));
    return files;
  }();
  return samples;
}

std::string Mix(size_t size) {
  std::string mix;
  for (size_t i = 0; mix.size() < size; ++i) mix += Samples()[i % Samples().size()];
  mix.resize(size);
  return mix;
}

void BM_TokenizeMix(benchmark::State& state) {
  const std::string content = Mix(tokenizer::kMaxContentBytes);
  size_t tokens = 0;
  for (auto _ : state) {
    auto result = tokenizer::Tokenize(content);
    tokens = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_TokenizeMix)->Unit(benchmark::kMillisecond);

void BM_TokenizeEachSample(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& sample : Samples()) {
      benchmark::DoNotOptimize(tokenizer::Tokenize(sample));
      bytes += sample.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_TokenizeEachSample)->Unit(benchmark::kMillisecond);

void BM_ExtensionLookup(benchmark::State& state) {
  LoadBuiltinData();
  const std::string keys[] = {".py", ".h", ".blade.php", ".nothing", ".js", ".sql", ".rs", ".x"};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(LanguagesByExtension().Find(keys[i++ & 7]));
  }
}
BENCHMARK(BM_ExtensionLookup);

void BM_FilenameLookup(benchmark::State& state) {
  LoadBuiltinData();
  const std::string keys[] = {"Makefile", "main.c", "Dockerfile", "README",
                              "Gemfile",  "x",      "BUILD",      ".bashrc"};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(LanguagesByFilename().Find(keys[i++ & 7]));
  }
}
BENCHMARK(BM_FilenameLookup);

void BM_GetLanguageByAlias(benchmark::State& state) {
  LoadBuiltinData();
  const std::string keys[] = {"cpp", "Python", "emacs_lisp", "ruby,x", "nope", "JS", "sh", "go"};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(GetLanguageByAlias(keys[i++ & 7]));
}
BENCHMARK(BM_GetLanguageByAlias);

void BM_HeuristicH(benchmark::State& state) {
  // A C header matches none of the rules, so all eight patterns run over all of it.
  const std::string content = Samples()[0];
  const Heuristic* h = ContentMatchers().Find(".h");
  for (auto _ : state) benchmark::DoNotOptimize(h->Languages(content));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_HeuristicH);

}  // namespace
}  // namespace quorle::lanqo

BENCHMARK_MAIN();
