// lanqo_detect_files: lanqo's GetLanguage over a labelled list of files, timed in memory.
//
//   lanqo_detect_files LIST ROUNDS
//
// LIST has one "label<TAB>path" line per file. The files are read once; then every file is
// detected ROUNDS times over. Prints one "path<TAB>answer" line per file, then a line
// "files/s<TAB>R1 R2 ..." with the detection rate of each round (the caller takes the median).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lanqo/lanqo.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lanqo_detect_files LIST ROUNDS\n");
    return 2;
  }
  const int rounds = std::atoi(argv[2]);
  std::ifstream list(argv[1]);
  if (!list || rounds < 1) {
    std::fprintf(stderr, "cannot read %s, or ROUNDS below 1\n", argv[1]);
    return 2;
  }
  std::vector<std::string> paths, contents;
  for (std::string line; std::getline(list, line);) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string path = line.substr(tab + 1);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    std::ostringstream out;
    out << in.rdbuf();
    paths.push_back(path);
    contents.push_back(out.str());
  }
  quorle::lanqo::LoadDetectionData();
  std::vector<std::string> answers(paths.size());
  std::vector<double> rates;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < paths.size(); ++i) {
      answers[i] = quorle::lanqo::GetLanguage(paths[i], contents[i]);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rates.push_back(paths.size() / s);
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    std::printf("%s\t%s\n", paths[i].c_str(), answers[i].c_str());
  }
  std::printf("files/s\t");
  for (double r : rates) std::printf("%.1f ", r);
  std::printf("\n");
  return 0;
}
