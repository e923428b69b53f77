// lanqo_eval: measures detection on a labelled corpus (one folder per language, as for
// lanqo_train).
//
//   lanqo_eval [--folds K] [--misses N] CORPUS_DIR...
//
// Two figures:
//  - detection: GetLanguage on each sample's file name and content, with the built-in tables,
//    against the folder's language. When the corpus is the one the built-in classifier was
//    trained on, this overstates the classifier's share.
//  - classifier, K-fold (default 5): the samples are dealt round-robin into K folds; each fold
//    is ranked by a classifier trained on the other folds, among the languages of the sample's
//    extension when that extension names several (as in the detection chain), else among all
//    languages. A sample counts as right when its language comes first.
// Exit status 0, or 1 on an unreadable corpus, 2 on a usage error.
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "lanqo/lanqo.h"
#include "lanqo/train/training.h"
#include "sdk/format/format.h"

namespace {

namespace fs = std::filesystem;
using quorle::format::Sprintf;
namespace lanqo = quorle::lanqo;

struct Tally {
  int right = 0;
  int total = 0;
  void Count(bool ok) {
    right += ok;
    ++total;
  }
  std::string String() const {
    return Sprintf("%d/%d (%.1f%%)", right, total, total ? 100.0 * right / total : 0.0);
  }
};

int Usage() {
  std::cerr << "usage: lanqo_eval [--folds K] [--misses N] CORPUS_DIR...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int folds = 5, max_misses = 20;
  std::vector<fs::path> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--folds" || arg == "--misses") {
      if (++i == argc) return Usage();
      char* end = nullptr;
      const long n = std::strtol(argv[i], &end, 10);
      if (*end != '\0' || n < 0 || n > 1000) return Usage();
      (arg == "--folds" ? folds : max_misses) = static_cast<int>(n);
    } else if (arg.starts_with("-")) {
      return Usage();
    } else {
      roots.emplace_back(arg);
    }
  }
  if (roots.empty() || folds < 2) return Usage();

  std::vector<std::string> skipped;
  auto listed = lanqo::train::ListSamples(roots, skipped);
  if (!listed) {
    std::cerr << "lanqo_eval: " << listed.error().Text() << "\n";
    return 1;
  }
  struct Loaded {
    std::string language, name, content;
  };
  std::vector<Loaded> samples;
  for (const auto& s : *listed) {
    auto content = lanqo::train::ReadSample(s.path);
    if (!content) {
      std::cerr << "lanqo_eval: " << content.error().Text() << "\n";
      return 1;
    }
    if (content->empty() || lanqo::IsBinary(*content)) continue;
    samples.push_back({s.language, s.path.filename().string(), std::move(*content)});
  }

  // Detection through the whole chain.
  Tally detection;
  std::map<std::string, Tally> by_language;
  std::vector<std::string> misses;
  for (const Loaded& s : samples) {
    const std::string got = lanqo::GetLanguage(s.name, s.content);
    const bool ok = got == s.language;
    detection.Count(ok);
    by_language[s.language].Count(ok);
    if (!ok && static_cast<int>(misses.size()) < max_misses) {
      misses.push_back(Sprintf("  %s/%s: got %q", s.language, s.name, got));
    }
  }

  // The classifier alone, K-fold.
  Tally among_candidates, among_all;
  for (int fold = 0; fold < folds; ++fold) {
    lanqo::train::TableBuilder builder;
    for (size_t i = 0; i < samples.size(); ++i) {
      if (static_cast<int>(i % folds) != fold) builder.Add(samples[i].language, samples[i].content);
    }
    const auto classifier = lanqo::NewClassifier(builder.Build());
    for (size_t i = fold; i < samples.size(); i += folds) {
      const Loaded& s = samples[i];
      const lanqo::Languages by_extension = lanqo::GetLanguagesByExtension(s.name, "", {});
      lanqo::CandidateWeights candidates;
      if (by_extension.size() > 1) {
        for (const std::string& l : by_extension) candidates[l] = 1;
      }
      const auto ranked = classifier->Classify(s.content, candidates);
      const bool ok = !ranked.empty() && ranked.front() == s.language;
      (candidates.empty() ? among_all : among_candidates).Count(ok);
    }
  }

  std::cout << "samples: " << samples.size() << " in " << by_language.size() << " languages ("
            << skipped.size() << " skipped)\n";
  std::cout << "detection: " << detection.String() << "\n";
  for (const std::string& m : misses) std::cout << m << "\n";
  std::cout << "classifier, " << folds
            << "-fold, among the extension's languages: " << among_candidates.String() << "\n";
  std::cout << "classifier, " << folds << "-fold, among all languages: " << among_all.String()
            << "\n";
  return 0;
}
