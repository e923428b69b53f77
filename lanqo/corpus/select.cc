// lanqo_corpus_select: copies the files that manifest rows select out of downloaded packages
// (see members.h); assemble.sh fetches the packages and calls it once for the whole corpus.
//
//   lanqo_corpus_select < ROWS
//
// Each line of ROWS is PACKAGE<TAB>LIMIT<TAB>ORDER<TAB>PATTERN<TAB>LANGUAGE<TAB>DESTINATION, where
// ORDER is "first" (the first files in byte order of their paths) or "spread" (files spread over
// the package, see MemberRow::spread). Every package is read once for all its rows, two packages
// at a time. Prints one line per row, in order: the number
// of files written, or "error: " and what went wrong. Exit status 0 when every package was read, 1
// when one was not, 2 on a malformed line.
#include <atomic>
#include <charconv>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lanqo/corpus/members.h"

namespace {

namespace corpus = quorle::lanqo::corpus;

struct Package {
  std::string path;
  std::vector<size_t> lines;  // input lines of its rows
  std::vector<corpus::MemberRow> rows;
};

}  // namespace

int main() {
  std::vector<Package> packages;
  std::map<std::string, size_t> index;  // package path -> its place in `packages`
  size_t lines = 0;
  for (std::string line; std::getline(std::cin, line); ++lines) {
    std::vector<std::string> f;
    for (size_t start = 0;;) {
      const size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    int limit = 0;
    const auto [end, ec] = f.size() == 6
                               ? std::from_chars(f[1].data(), f[1].data() + f[1].size(), limit)
                               : std::from_chars_result{nullptr, std::errc::invalid_argument};
    if (f.size() != 6 || ec != std::errc() || end != f[1].data() + f[1].size() || limit < 1 ||
        (f[2] != "first" && f[2] != "spread") || f[3].empty() || f[4].empty() || f[5].empty()) {
      std::cerr << "lanqo_corpus_select: line " << lines + 1
                << ": want PACKAGE<TAB>LIMIT<TAB>first|spread<TAB>PATTERN<TAB>LANGUAGE<TAB>"
                   "DESTINATION\n";
      return 2;
    }
    auto [it, added] = index.emplace(f[0], packages.size());
    if (added) packages.push_back({f[0], {}, {}});
    Package& p = packages[it->second];
    p.lines.push_back(lines);
    p.rows.push_back({f[3], limit, f[4], f[5], f[2] == "spread"});
  }

  std::vector<std::string> results(lines);
  std::atomic<size_t> next = 0;
  auto work = [&] {
    for (size_t i; (i = next++) < packages.size();) {
      const Package& p = packages[i];
      auto written = corpus::SelectMembers(p.path, p.rows);
      for (size_t r = 0; r < p.rows.size(); ++r) {
        results[p.lines[r]] =
            written ? std::to_string((*written)[r]) : "error: " + written.error().Text();
      }
    }
  };
  {
    std::jthread second(work);
    work();
  }
  int status = 0;
  for (const std::string& result : results) {
    std::cout << result << "\n";
    if (result.starts_with("error: ")) status = 1;
  }
  return status;
}
