// Costs of detection: a decision by table lookup, a decision left to the classifier, one
// classifier ranking on its own, and the classifier's start-up.
//
// The benchmarks on real files read the corpus folders named by LANQO_BENCH_CORPUS (separated by
// ":"; the assembled corpus, for instance build-lanqo/corpus/held-out), else the hand-written
// samples of lanqo/corpus/samples.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/build_paths.h"
#include "lanqo/data/classifier/embedded.h"
#include "lanqo/internal/tokenizer/reference.h"
#include "lanqo/internal/tokenizer/tokenizer.h"
#include "lanqo/lanqo.h"
#include "lanqo/tables.h"
#include "lanqo/train/training.h"

namespace quorle::lanqo {
namespace {

const std::string& CSource() {
  static const std::string* const text = [] {
    auto* s = new std::string;
    for (int i = 0; i < 40; ++i) {
      *s += "static int add_" + std::to_string(i) +
            "(int a, int b) {\n  return a + b; /* sum */\n}\n";
    }
    *s += "int main(void) {\n  printf(\"%d\\n\", add_1(1, 2));\n  return 0;\n}\n";
    return s;
  }();
  return *text;
}

struct RealFile {
  std::string name, content;
};

const std::vector<RealFile>& RealFiles() {
  static const std::vector<RealFile>* const files = [] {
    std::vector<std::filesystem::path> roots;
    const char* env = std::getenv("LANQO_BENCH_CORPUS");
    std::string list = env ? env : std::string(build::kSourceDir) + "/lanqo/corpus/samples";
    for (size_t start = 0; start <= list.size();) {
      const size_t end = std::min(list.find(':', start), list.size());
      if (end > start) roots.emplace_back(list.substr(start, end - start));
      start = end + 1;
    }
    auto* out = new std::vector<RealFile>;
    std::vector<std::string> skipped;
    auto samples = train::ListSamples(roots, skipped);
    if (!samples) return out;
    for (const train::Sample& s : *samples) {
      auto content = train::ReadSample(s.path);
      if (content) out->push_back({s.path.filename().string(), std::move(*content)});
    }
    return out;
  }();
  return *files;
}

// True when the chain decides `f` before the classifier: one strategy gives one language.
bool DecidedByTable(const RealFile& f) {
  for (Strategy strategy : {GetLanguagesByModeline, GetLanguagesByFilename, GetLanguagesByShebang,
                            GetLanguagesByExtension, GetLanguagesByContent}) {
    const Languages found = strategy(f.name, f.content, {});
    if (found.size() == 1) return true;
    if (found.size() > 1) return false;
  }
  return false;
}

// GetLanguage on each real file that a table decides, timed file by file; "median_us" is the
// median over the files of the time per call.
void BM_GetLanguageByTableRealFiles(benchmark::State& state) {
  LoadBuiltinData();
  std::vector<const RealFile*> files;
  for (const RealFile& f : RealFiles()) {
    if (!IsBinary(f.content) && DecidedByTable(f)) files.push_back(&f);
  }
  if (files.empty()) return state.SkipWithError("no real files");
  constexpr int kCalls = 20;
  std::vector<double> micros(files.size());
  for (auto _ : state) {
    for (size_t i = 0; i < files.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      for (int n = 0; n < kCalls; ++n) {
        benchmark::DoNotOptimize(GetLanguage(files[i]->name, files[i]->content));
      }
      const std::chrono::duration<double, std::micro> took =
          std::chrono::steady_clock::now() - start;
      micros[i] = took.count() / kCalls;
    }
  }
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["median_us"] = micros[micros.size() / 2];
}
BENCHMARK(BM_GetLanguageByTableRealFiles)->Iterations(5)->Unit(benchmark::kMillisecond);

// The first 10 KB of the smallest real file that has them; without one, the largest file
// repeated.
const std::string& TenKilobytes() {
  static const std::string* const text = [] {
    auto* t = new std::string;
    for (const RealFile& f : RealFiles()) {
      if (IsBinary(f.content)) continue;
      const bool big = f.content.size() >= 10240;
      if (big ? t->size() < 10240 || f.content.size() < t->size() : t->size() < f.content.size()) {
        *t = f.content;
      }
    }
    while (!t->empty() && t->size() < 10240) *t += *t;
    t->resize(std::min<size_t>(t->size(), 10240));
    return t;
  }();
  return *text;
}

// The classifier's largest ranking through the chain: eleven candidates (the nine languages of
// ".inc" and two of an interpreter row) for 10 KB of a real file.
void BM_ClassifyElevenCandidates10KB(benchmark::State& state) {
  const Classifier& classifier = DefaultClassifier();
  const CandidateWeights candidates{
      {"Assembly", 1}, {"C++", 1}, {"HTML", 1},       {"PAWN", 1}, {"PHP", 1},   {"POV-Ray SDL", 1},
      {"Pascal", 1},   {"SQL", 1}, {"SourcePawn", 1}, {"Perl", 1}, {"Python", 1}};
  for (auto _ : state) benchmark::DoNotOptimize(classifier.Classify(TenKilobytes(), candidates));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(TenKilobytes().size()));
}
BENCHMARK(BM_ClassifyElevenCandidates10KB)->Unit(benchmark::kMicrosecond);

// The same ranking as the classifier's definition states it, for comparison: the pattern-based
// tokens, then for each candidate a lookup of every token in that language's map.
void BM_ClassifyElevenCandidates10KBReference(benchmark::State& state) {
  static const ClassifierTables* const tables =
      new ClassifierTables(*ParseClassifierTables(data::kClassifierTables.text));
  const std::vector<std::string> languages = {"Assembly",   "C++",         "HTML",   "PAWN",
                                              "PHP",        "POV-Ray SDL", "Pascal", "SQL",
                                              "SourcePawn", "Perl",        "Python"};
  const double unseen = std::log(1.0 / tables->tokens_total);
  for (auto _ : state) {
    const std::vector<std::string> tokens = tokenizer::reference::Tokenize(TenKilobytes());
    std::vector<std::pair<double, std::string>> scores;
    for (const std::string& language : languages) {
      const auto& map = tables->tokens_log_probabilities.at(language);
      double sum = 0;
      for (const std::string& token : tokens) {
        auto it = map.find(token);
        sum += it == map.end() ? unseen : it->second;
      }
      scores.emplace_back(sum + tables->languages_log_probabilities.at(language), language);
    }
    std::stable_sort(scores.begin(), scores.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    benchmark::DoNotOptimize(scores);
  }
}
BENCHMARK(BM_ClassifyElevenCandidates10KBReference)->Unit(benchmark::kMicrosecond);

// The tokenizer's share of that ranking.
void BM_Tokenize10KB(benchmark::State& state) {
  tokenizer::TokenList list;
  for (auto _ : state) {
    list.Scan(TenKilobytes());
    benchmark::DoNotOptimize(list.tokens().data());
  }
}
BENCHMARK(BM_Tokenize10KB)->Unit(benchmark::kMicrosecond);

// Tokenizer throughput on every real file, as detection runs it (one list reused by the thread)
// and as the patterns define it.
void BM_TokenizeRealFiles(benchmark::State& state) {
  tokenizer::TokenList list;
  size_t bytes = 0;
  for (auto _ : state) {
    for (const RealFile& f : RealFiles()) {
      list.Scan(f.content);
      benchmark::DoNotOptimize(list.tokens().data());
      bytes += std::min(f.content.size(), tokenizer::kMaxContentBytes);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["files"] = static_cast<double>(RealFiles().size());
}
BENCHMARK(BM_TokenizeRealFiles)->Unit(benchmark::kMillisecond);

void BM_TokenizeRealFilesReference(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    for (const RealFile& f : RealFiles()) {
      benchmark::DoNotOptimize(tokenizer::reference::Tokenize(f.content));
      bytes += std::min(f.content.size(), tokenizer::kMaxContentBytes);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_TokenizeRealFilesReference)->Unit(benchmark::kMillisecond);

void BM_GetLanguageByExtension(benchmark::State& state) {
  LoadBuiltinData();
  for (auto _ : state) benchmark::DoNotOptimize(GetLanguage("src/main.py", CSource()));
}
BENCHMARK(BM_GetLanguageByExtension);

void BM_GetLanguageByClassifier(benchmark::State& state) {
  LoadBuiltinData();
  DefaultClassifier();
  for (auto _ : state) benchmark::DoNotOptimize(GetLanguage("include/add.h", CSource()));
}
BENCHMARK(BM_GetLanguageByClassifier);

void BM_ClassifyThreeCandidates(benchmark::State& state) {
  const Classifier& classifier = DefaultClassifier();
  const CandidateWeights candidates{{"C", 1}, {"C++", 1}, {"Objective-C", 1}};
  for (auto _ : state) benchmark::DoNotOptimize(classifier.Classify(CSource(), candidates));
}
BENCHMARK(BM_ClassifyThreeCandidates);

// The tokenizer's share of a classifier decision.
void BM_TokenizeOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer::Tokenize(CSource()));
}
BENCHMARK(BM_TokenizeOnly);

// Start-up cost of the classifier: the built-in tables parsed into hash maps.
void BM_ParseBuiltinTables(benchmark::State& state) {
  for (auto _ : state) {
    auto tables = ParseClassifierTables(data::kClassifierTables.text);
    if (!tables) state.SkipWithError("built-in tables do not parse");
    benchmark::DoNotOptimize(tables);
  }
  state.SetBytesProcessed(state.iterations() * data::kClassifierTables.text.size());
}
BENCHMARK(BM_ParseBuiltinTables)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorle::lanqo

BENCHMARK_MAIN();
