// lanqo_eval: measures detection on a labelled corpus (one folder per language, as for
// lanqo_train), usually the held-out packages of the assembled corpus, which the built-in tables
// were not trained on.
//
//   lanqo_eval [--folds K] [--misses N] [--require P] [--require-ambiguous P]
//              [--require-extension P] [--tables FILE] CORPUS_DIR...
//
// Detection: GetLanguage on each sample's file name (its base name, as the package has it) and
// content, with the built-in tables (or the classifier tables of FILE, as lanqo_train writes
// them), against the folder's language. Accuracy is printed overall, for files whose extension
// names several languages (also for each such extension), for files without extension, and per
// language with the languages it was taken for.
//
// With --folds K (K >= 2) the classifier alone is also measured, K-fold: the samples are dealt
// round-robin into K folds; each fold is ranked by a classifier trained on the other folds, among
// the languages of the sample's extension when that names several, else among all languages.
//
// Exit status 0; 3 when overall or ambiguous-extension accuracy is below what --require or
// --require-ambiguous asks (in percent, a fraction allowed), or when an ambiguous extension with at
// least 30 files is below --require-extension; 1 on an unreadable corpus or tables; 2 on a usage
// error.
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/format/format.h"
#include "lanqo/lanqo.h"
#include "lanqo/train/training.h"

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
  double Percent() const { return total ? 100.0 * right / total : 100.0; }
  std::string String() const { return Sprintf("%d/%d (%.1f%%)", right, total, Percent()); }
};

struct Loaded {
  std::string language, name, content;
};

// Ambiguous extensions with fewer files than this are listed but held to no target.
constexpr int kExtensionTargetFiles = 30;

int Usage() {
  std::cerr << "usage: lanqo_eval [--folds K] [--misses N] [--require P] [--require-ambiguous P] "
               "[--require-extension P] [--tables FILE] CORPUS_DIR...\n";
  return 2;
}

// The lower-cased last extension of `name` (".h"), or "" without one.
std::string LastExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string extension = name.substr(dot);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// Prints the classifier's K-fold accuracy on `samples`.
void KFold(const std::vector<Loaded>& samples, int folds) {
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
  std::cout << "classifier, " << folds
            << "-fold, among the extension's languages: " << among_candidates.String() << "\n";
  std::cout << "classifier, " << folds << "-fold, among all languages: " << among_all.String()
            << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  int folds = 0, max_misses = 20;
  double require = 0, require_ambiguous = 0, require_extension = 0;
  std::string tables_file;
  std::vector<fs::path> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tables") {
      if (++i == argc) return Usage();
      tables_file = argv[i];
    } else if (arg == "--folds" || arg == "--misses" || arg == "--require" ||
               arg == "--require-ambiguous" || arg == "--require-extension") {
      if (++i == argc) return Usage();
      // Counts are whole numbers; targets are percentages and may have a fraction (96.5).
      const bool count = arg == "--folds" || arg == "--misses";
      char* end = nullptr;
      const double n =
          count ? static_cast<double>(std::strtol(argv[i], &end, 10)) : std::strtod(argv[i], &end);
      if (end == argv[i] || *end != '\0' || !(n >= 0 && n <= (count ? 1000 : 100))) {
        return Usage();
      }
      if (arg == "--folds") {
        folds = static_cast<int>(n);
      } else if (arg == "--misses") {
        max_misses = static_cast<int>(n);
      } else {
        (arg == "--require"             ? require
         : arg == "--require-ambiguous" ? require_ambiguous
                                        : require_extension) = n;
      }
    } else if (arg.starts_with("-")) {
      return Usage();
    } else {
      roots.emplace_back(arg);
    }
  }
  if (roots.empty() || folds == 1) return Usage();

  std::unique_ptr<lanqo::Classifier> own_classifier;
  if (!tables_file.empty()) {
    std::ifstream in(tables_file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto tables = lanqo::ParseClassifierTables(text.str());
    if (!in || !tables) {
      std::cerr << "lanqo_eval: " << tables_file << ": "
                << (tables ? std::string("cannot read") : tables.error().Text()) << "\n";
      return 1;
    }
    own_classifier = lanqo::NewClassifier(std::move(*tables));
  }
  const lanqo::Classifier& classifier =
      own_classifier ? *own_classifier : lanqo::DefaultClassifier();

  std::vector<std::string> skipped;
  auto listed = lanqo::train::ListSamples(roots, skipped);
  if (!listed) {
    std::cerr << "lanqo_eval: " << listed.error().Text() << "\n";
    return 1;
  }
  std::vector<Loaded> samples;
  for (const auto& s : *listed) {
    auto content = lanqo::train::ReadSample(s.path);
    if (!content) {
      std::cerr << "lanqo_eval: " << content.error().Text() << "\n";
      return 1;
    }
    if (content->empty() || lanqo::IsBinary(*content)) {
      skipped.push_back(s.path.string() + (content->empty() ? ": empty" : ": binary"));
      continue;
    }
    samples.push_back({s.language, s.path.filename().string(), std::move(*content)});
  }

  // Detection through the whole chain.
  Tally overall, ambiguous, no_extension;
  struct PerLanguage {
    Tally tally;
    std::map<std::string, int> taken_for;  // wrong answer -> files
  };
  std::map<std::string, PerLanguage> by_language;
  std::map<std::string, PerLanguage> by_extension;  // ambiguous extensions only
  std::vector<std::string> misses;
  for (const Loaded& s : samples) {
    const lanqo::Languages found = lanqo::GetLanguagesWithClassifier(s.name, s.content, classifier);
    const std::string got = found.empty() ? "" : found.front();
    const bool ok = got == s.language;
    overall.Count(ok);
    if (s.name.find('.') == std::string::npos) {
      no_extension.Count(ok);
    } else if (lanqo::GetLanguagesByExtension(s.name, "", {}).size() > 1) {
      ambiguous.Count(ok);
      PerLanguage& e = by_extension[LastExtension(s.name)];
      e.tally.Count(ok);
      if (!ok) ++e.taken_for[s.language + " as " + (got.empty() ? "(none)" : got)];
    }
    PerLanguage& l = by_language[s.language];
    l.tally.Count(ok);
    if (!ok) {
      ++l.taken_for[got.empty() ? "(none)" : got];
      if (static_cast<int>(misses.size()) < max_misses) {
        // A content heuristic that names one language decides before the classifier.
        const bool by_heuristic = lanqo::GetLanguagesByContent(s.name, s.content, {}).size() == 1;
        misses.push_back(Sprintf("  %s/%s: got %q%s", s.language, s.name, got,
                                 by_heuristic ? " (content heuristic)" : ""));
      }
    }
  }

  std::cout << "samples: " << samples.size() << " in " << by_language.size() << " languages ("
            << skipped.size() << " skipped)\n";
  std::cout << "detection, overall: " << overall.String() << "\n";
  std::cout << "detection, ambiguous extensions: " << ambiguous.String() << "\n";
  std::cout << "detection, without extension: " << no_extension.String() << "\n";
  std::cout << "per language:\n";
  for (const auto& [language, l] : by_language) {
    std::string line = Sprintf("  %-24s %s", language, l.tally.String());
    const char* separator = "  taken for: ";
    for (const auto& [other, n] : l.taken_for) {
      line += Sprintf("%s%s %d", separator, other, n);
      separator = ", ";
    }
    std::cout << line << "\n";
  }
  std::cout << "per ambiguous extension:\n";
  std::vector<std::string> extensions_below;
  for (const auto& [extension, e] : by_extension) {
    std::string line = Sprintf("  %-24s %s", extension, e.tally.String());
    const char* separator = "  wrong: ";
    for (const auto& [what, n] : e.taken_for) {
      line += Sprintf("%s%s %d", separator, what, n);
      separator = ", ";
    }
    std::cout << line << "\n";
    if (e.tally.total >= kExtensionTargetFiles && e.tally.Percent() < require_extension) {
      extensions_below.push_back(extension);
    }
  }
  if (!misses.empty()) std::cout << "misses:\n";
  for (const std::string& m : misses) std::cout << m << "\n";
  if (folds >= 2) KFold(samples, folds);

  bool met = true;
  if (overall.Percent() < require) {
    std::cout << Sprintf("overall accuracy %.1f%% is below %.0f%%\n", overall.Percent(), require);
    met = false;
  }
  if (ambiguous.Percent() < require_ambiguous) {
    std::cout << Sprintf("ambiguous-extension accuracy %.1f%% is below %.0f%%\n",
                         ambiguous.Percent(), require_ambiguous);
    met = false;
  }
  for (const std::string& extension : extensions_below) {
    std::cout << Sprintf("accuracy on %s (%d files or more) is below %.0f%%\n", extension,
                         kExtensionTargetFiles, require_extension);
    met = false;
  }
  return met ? 0 : 3;
}
