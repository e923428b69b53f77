// lanqo_train: writes the classifier's tables from one or more labelled corpus folders.
//
//   lanqo_train -o lanqo/data/classifier/tables.txt lanqo/corpus/samples [more corpus folders]
//
// Prints the sample files per language and what was skipped to standard error. Exit status 0 on
// success, 1 on a bad corpus or an unwritable output, 2 on a usage error.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "lanqo/train/training.h"

namespace {

int Usage() {
  std::cerr << "usage: lanqo_train -o OUTPUT CORPUS_DIR...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::string output;
  std::vector<fs::path> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-o") {
      if (++i == argc) return Usage();
      output = argv[i];
    } else if (arg.starts_with("-")) {
      return Usage();
    } else {
      roots.emplace_back(arg);
    }
  }
  if (output.empty() || roots.empty()) return Usage();

  auto result = quorle::lanqo::train::Train(roots);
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
