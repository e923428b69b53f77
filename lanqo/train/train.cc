// lanqo_train: writes the classifier's tables from one or more labelled corpus folders.
//
//   lanqo_train -o lanqo/data/classifier/tables.txt lanqo/corpus/samples [more corpus folders]
//   lanqo_train [--max-bytes N] [--max-files-per-language N] -o OUTPUT CORPUS_DIR...
//   lanqo_train --check-tokenizer CORPUS_DIR...
//
// Prints the sample files per language and what was skipped to standard error. Exit status 0 on
// success, 1 on a bad corpus or an unwritable output, 2 on a usage error.
//
// --check-tokenizer writes no tables: it tokenizes every file of the corpus folders with the
// scanner and with the pattern-based reference and names each file where the two differ (exit
// status 1 when any does).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "lanqo/internal/tokenizer/reference.h"
#include "lanqo/internal/tokenizer/tokenizer.h"
#include "lanqo/train/training.h"

namespace {

int Usage() {
  std::cerr << "usage: lanqo_train [--max-bytes N] [--max-files-per-language N] -o OUTPUT "
               "CORPUS_DIR...\n"
               "       lanqo_train --check-tokenizer CORPUS_DIR...\n";
  return 2;
}

int CheckTokenizer(const std::vector<std::filesystem::path>& roots) {
  namespace tokenizer = quorle::lanqo::tokenizer;
  std::vector<std::string> skipped;
  auto samples = quorle::lanqo::train::ListSamples(roots, skipped);
  if (!samples) {
    std::cerr << "lanqo_train: " << samples.error().Text() << "\n";
    return 1;
  }
  int differ = 0;
  size_t bytes = 0;
  for (const auto& sample : *samples) {
    auto content = quorle::lanqo::train::ReadSample(sample.path);
    if (!content) {
      std::cerr << "lanqo_train: " << content.error().Text() << "\n";
      return 1;
    }
    bytes += std::min(content->size(), tokenizer::kMaxContentBytes);
    if (tokenizer::Tokenize(*content) != tokenizer::reference::Tokenize(*content)) {
      std::cout << "tokens differ: " << sample.path.string() << "\n";
      ++differ;
    }
  }
  std::cout << "tokenizer check: " << samples->size() - differ << " of " << samples->size()
            << " files (" << bytes << " bytes) give the reference's tokens\n";
  return differ == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::string output;
  std::vector<fs::path> roots;
  bool check_tokenizer = false;
  quorle::lanqo::train::TrainingOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--check-tokenizer") {
      check_tokenizer = true;
    } else if (arg == "--max-bytes" || arg == "--max-files-per-language") {
      if (++i == argc) return Usage();
      char* end = nullptr;
      const long n = std::strtol(argv[i], &end, 10);
      if (end == argv[i] || *end != '\0' || n < 0 || n > 100000000) return Usage();
      if (arg == "--max-bytes") {
        options.max_bytes = static_cast<size_t>(n);
      } else {
        options.max_files_per_language = static_cast<int>(n);
      }
    } else if (arg == "-o") {
      if (++i == argc) return Usage();
      output = argv[i];
    } else if (arg.starts_with("-")) {
      return Usage();
    } else {
      roots.emplace_back(arg);
    }
  }
  if (check_tokenizer) return roots.empty() || !output.empty() ? Usage() : CheckTokenizer(roots);
  if (output.empty() || roots.empty()) return Usage();

  auto result = quorle::lanqo::train::Train(roots, options);
  if (!result) {
    std::cerr << "lanqo_train: " << result.error().Text() << "\n";
    return 1;
  }
  for (const std::string& skipped : result->skipped) std::cerr << "skipped " << skipped << "\n";
  int files = 0;
  for (const auto& [language, n] : result->files) {
    std::cerr << n << "\t" << language << "\n";
    files += n;
  }
  std::cerr << files << " files, " << result->files.size() << " languages, "
            << static_cast<long long>(result->tables.tokens_total) << " tokens\n";

  // Write beside the target and rename, so that a failed run never leaves half a table.
  const std::string text = quorle::lanqo::WriteClassifierTables(result->tables);
  const std::string temporary = output + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::cerr << "lanqo_train: cannot write " << temporary << "\n";
      std::remove(temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), output.c_str()) != 0) {
    std::perror(("lanqo_train: rename to " + output).c_str());
    std::remove(temporary.c_str());
    return 1;
  }
  return 0;
}
