// Costs of detection: a decision by table lookup, a decision left to the classifier, one
// classifier ranking on its own, and the classifier's start-up.
#include <benchmark/benchmark.h>

#include <string>

#include "lanqo/data/classifier/embedded.h"
#include "lanqo/internal/tokenizer/tokenizer.h"
#include "lanqo/lanqo.h"
#include "lanqo/tables.h"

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
    auto tables = ParseClassifierTables(data::ClassifierTablesText());
    if (!tables) state.SkipWithError("built-in tables do not parse");
    benchmark::DoNotOptimize(tables);
  }
  state.SetBytesProcessed(state.iterations() * data::ClassifierTablesText().size());
}
BENCHMARK(BM_ParseBuiltinTables)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorle::lanqo

BENCHMARK_MAIN();
