// lanqo: names the programming language of files.
//
//   lanqo [--all] [--name NAME] [PATH...]
//
// Prints "PATH: LANGUAGE" for each file, "(none)" when no language is found. A folder is walked
// (links are not followed, ".git" folders are skipped). "-" or no PATH reads standard input,
// detected under the file name given with --name. With --all every ranked language is printed,
// best first, separated by ", ". Exit status 0, 1 when a file could not be read, 2 on a usage
// error.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "lanqo/lanqo.h"

namespace {

namespace fs = std::filesystem;
namespace lanqo = quorle::lanqo;

struct Options {
  bool all = false;
  std::string stdin_name;
};

void Report(const std::string& shown, const std::string& name, const std::string& content,
            const Options& options) {
  std::string answer;
  if (options.all) {
    const lanqo::Languages languages = lanqo::GetLanguages(name, content);
    for (const std::string& l : languages) answer += (answer.empty() ? "" : ", ") + l;
  } else {
    answer = lanqo::GetLanguage(name, content);
  }
  std::cout << shown << ": " << (answer.empty() ? "(none)" : answer) << "\n";
}

bool DetectFile(const fs::path& path, const Options& options) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  if (in) buffer << in.rdbuf();
  if (!in || in.bad()) {
    std::error_code ec(errno, std::generic_category());
    std::cerr << "lanqo: " << path.string() << ": " << ec.message() << "\n";
    return false;
  }
  Report(path.string(), path.string(), buffer.str(), options);
  return true;
}

bool DetectPath(const fs::path& path, const Options& options) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) {
    std::cerr << "lanqo: " << path.string() << ": " << ec.message() << "\n";
    return false;
  }
  if (!fs::is_directory(status)) return DetectFile(path, options);
  bool ok = true;
  std::vector<fs::path> files;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::file_status s = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(s) && it->path().filename() == ".git") {
      it.disable_recursion_pending();
    } else if (fs::is_regular_file(s)) {
      files.push_back(it->path());
    }
  }
  if (ec) {
    std::cerr << "lanqo: " << path.string() << ": " << ec.message() << "\n";
    ok = false;
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) ok = DetectFile(file, options) && ok;
  return ok;
}

int Usage() {
  std::cerr << "usage: lanqo [--all] [--name NAME] [PATH...]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> paths;
  bool only_paths = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (only_paths || arg == "-" || !arg.starts_with("-")) {
      paths.push_back(arg);
    } else if (arg == "--") {
      only_paths = true;
    } else if (arg == "--all") {
      options.all = true;
    } else if (arg == "--name") {
      if (++i == argc) return Usage();
      options.stdin_name = argv[i];
    } else if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    } else {
      return Usage();
    }
  }
  if (paths.empty()) paths.push_back("-");

  lanqo::LoadDetectionData();
  bool ok = true;
  for (const std::string& path : paths) {
    if (path == "-") {
      std::string content(std::istreambuf_iterator<char>(std::cin), {});
      Report(options.stdin_name.empty() ? "-" : options.stdin_name, options.stdin_name, content,
             options);
    } else {
      ok = DetectPath(path, options) && ok;
    }
  }
  return ok ? 0 : 1;
}
