// ts_role_coverage: prints, per language, the share of named syntax-tree nodes that the role
// tables annotate, over our sample files and any other files named on the command line.
//
//   ts_role_coverage [--testdata DIR] [--min PERCENT] [--top N] [--show] [KEY | KEY=FILE]...
//
// --show lists, per language, every place a named node was met in ("parent.field type") with the
// roles it got and the number of nodes, for reviewing a table against real code.
// Without KEY arguments every grammar of the build is measured on DIR/<key>/sample.*. A KEY
// limits the run to that language's samples; KEY=FILE measures FILE as that language (instead of
// the samples). The exit status is 1 when a language falls under --min (default 0: report only),
// 2 on bad usage or an unreadable or unparsable file.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/build_paths.h"
#include "base/format/format.h"
#include "drivers/treesitter/role_coverage.h"

namespace fs = std::filesystem;
using namespace quorle;
using namespace quorle::drivers::treesitter;

namespace {

int Usage(const std::string& message) {
  std::fprintf(stderr, "ts_role_coverage: %s\n", message.c_str());
  std::fprintf(stderr,
               "usage: ts_role_coverage [--testdata DIR] [--min PERCENT] [--top N] "
               "[--show] [KEY | KEY=FILE]...\n");
  return 2;
}

errors::Result<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return errors::Fail(errors::Error::Errno(errno, format::Sprintf("open %s", path.string())));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return errors::Fail(errors::Error::Errno(errno, format::Sprintf("read %s", path.string())));
  return text;
}

// The samples of a language: DIR/<key>/sample.*, in name order.
std::vector<fs::path> Samples(const fs::path& testdata, std::string_view key) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(testdata / key, ec)) {
    if (entry.path().stem() == "sample") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// "name 12, other 3, ..." for the `top` most frequent types of `counts`.
std::string Top(const std::map<std::string, size_t>& counts, size_t top) {
  std::vector<std::pair<std::string, size_t>> sorted(counts.begin(), counts.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (size_t i = 0; i < sorted.size() && i < top; ++i) {
    if (!out.empty()) out += ", ";
    out += format::Sprintf("%s %d", sorted[i].first, sorted[i].second);
  }
  if (sorted.size() > top) out += format::Sprintf(", ... (%d types)", sorted.size());
  return out.empty() ? "-" : out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path testdata = fs::path(build::kSourceDir) / "drivers/treesitter/testdata";
  double min = 0;
  size_t top = 8;
  bool show = false;
  std::map<std::string, std::vector<fs::path>, std::less<>> files;  // by key; empty: samples
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--show") {
      show = true;
    } else if (arg == "--testdata" || arg == "--min" || arg == "--top") {
      const char* v = value();
      if (v == nullptr) return Usage(arg + " needs a value");
      char* end = nullptr;
      if (arg == "--testdata") {
        testdata = v;
      } else if (arg == "--min") {
        min = std::strtod(v, &end);
        if (*end != '\0' || min < 0 || min > 100) return Usage("--min takes a percentage");
      } else {
        long n = std::strtol(v, &end, 10);
        if (*end != '\0' || n < 0) return Usage("--top takes a count");
        top = static_cast<size_t>(n);
      }
    } else if (arg.starts_with("-")) {
      return Usage("unknown option " + arg);
    } else if (size_t eq = arg.find('='); eq != std::string::npos) {
      files[arg.substr(0, eq)].push_back(arg.substr(eq + 1));
    } else {
      files[arg];
    }
  }
  std::map<std::string, const Grammar*, std::less<>> grammars;
  for (const Grammar& g : AllGrammars()) grammars[std::string(g.key)] = &g;
  if (files.empty()) {
    for (const auto& [key, g] : grammars) files[key];
  }

  int status = 0;
  std::printf("%-11s %6s %9s %7s  %s\n", "language", "named", "annotated", "share",
              "named types without a role (nodes)");
  for (auto& [key, paths] : files) {
    auto grammar = grammars.find(key);
    if (grammar == grammars.end()) return Usage(format::Sprintf("no grammar %q", key));
    auto table = RoleTable::Builtin(key);
    if (!table) {
      std::fprintf(stderr, "ts_role_coverage: %s\n", table.error().Text().c_str());
      return 2;
    }
    if (paths.empty()) paths = Samples(testdata, key);
    if (paths.empty()) {
      std::fprintf(stderr, "ts_role_coverage: no samples for %s in %s\n", key.c_str(),
                   testdata.string().c_str());
      return 2;
    }
    RoleCoverage total;
    for (const fs::path& path : paths) {
      auto text = ReadFile(path);
      if (!text) {
        std::fprintf(stderr, "ts_role_coverage: %s\n", text.error().Text().c_str());
        return 2;
      }
      auto coverage = MeasureRoleCoverage(*grammar->second, **table, *text);
      if (!coverage) {
        std::fprintf(stderr, "ts_role_coverage: %s: %s\n", path.string().c_str(),
                     coverage.error().Text().c_str());
        return 2;
      }
      if (coverage->syntax_errors > 0) {
        std::fprintf(stderr, "ts_role_coverage: warning: %s has %zu syntax errors\n",
                     path.string().c_str(), coverage->syntax_errors);
      }
      total.Add(*coverage);
    }
    std::map<std::string, size_t> without = total.unlisted;
    for (const auto& [type, n] : total.left_bare) without[type] += n;
    std::printf("%-11s %6zu %9zu %6.1f%%  %s\n", key.c_str(), total.named, total.annotated,
                total.Percent(), Top(without, top).c_str());
    if (!total.unlisted.empty()) {
      std::printf("%-11s not in the table: %s\n", "", Top(total.unlisted, top).c_str());
    }
    if (show) {
      for (const auto& [place, roles] : total.places) {
        std::printf("    %-60s %4zu  %s\n", place.c_str(), roles.second, roles.first.c_str());
      }
    }
    if (total.Percent() < min) status = 1;
  }
  if (status != 0) std::printf("some language is under %.1f%%\n", min);
  return status;
}
