#include "lanqo/train/training.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "lanqo/internal/tokenizer/tokenizer.h"
#include "lanqo/languages.h"
#include "lanqo/lanqo.h"

namespace quorle::lanqo::train {
namespace {

namespace fs = std::filesystem;

struct Counts {
  int files = 0;
  int64_t tokens = 0;
  std::map<std::string, int64_t> by_token;
};

errors::Error ReadFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Error::Errno(errno, "open " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return errors::Error::Errno(errno, "read " + path.string());
  out = std::move(buffer).str();
  return {};
}

// The sample files below `dir`, sorted, without following links; what is left out goes to
// `skipped`.
errors::Result<std::vector<fs::path>> SampleFiles(const fs::path& dir,
                                                  std::vector<std::string>& skipped) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(status)) {
      skipped.push_back(it->path().string() + ": symbolic link");
    } else if (fs::is_regular_file(status)) {
      files.push_back(it->path());
    } else if (!fs::is_directory(status)) {
      skipped.push_back(it->path().string() + ": not a regular file");
    }
  }
  if (ec)
    return errors::Fail(
        ErrBadCorpus.Wrap(errors::Error::Plain(ec.message()), dir.string(), "cannot list"));
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

errors::Result<TrainingResult> Train(const std::vector<fs::path>& roots) {
  std::map<std::string, Counts> counts;
  TrainingResult result;
  for (const fs::path& root : roots) {
    std::error_code ec;
    std::vector<fs::path> languages;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      languages.push_back(it->path());
    }
    if (ec) return errors::Fail(ErrBadCorpus.New(root.string(), ec.message()));
    std::sort(languages.begin(), languages.end());
    for (const fs::path& dir : languages) {
      const std::string name = dir.filename().string();
      if (!fs::is_directory(fs::symlink_status(dir))) {
        result.skipped.push_back(dir.string() + ": not a language folder");
        continue;
      }
      if (!CanonicalName(name)) {
        return errors::Fail(ErrBadCorpus.New(dir.string(), "not a canonical language name"));
      }
      auto files = SampleFiles(dir, result.skipped);
      if (!files) return errors::Fail(files.error());
      for (const fs::path& file : *files) {
        std::string content;
        if (auto err = ReadFile(file, content)) {
          return errors::Fail(ErrBadCorpus.Wrap(err, file.string(), "cannot read"));
        }
        if (content.empty()) {
          result.skipped.push_back(file.string() + ": empty");
          continue;
        }
        if (IsBinary(content)) {
          result.skipped.push_back(file.string() + ": binary");
          continue;
        }
        Counts& c = counts[name];
        ++c.files;
        for (std::string& token : tokenizer::Tokenize(content)) {
          ++c.by_token[std::move(token)];
          ++c.tokens;
        }
      }
    }
  }

  int64_t files_total = 0, tokens_total = 0;
  for (const auto& [name, c] : counts) {
    files_total += c.files;
    tokens_total += c.tokens;
  }
  ClassifierTables& tables = result.tables;
  tables.tokens_total = static_cast<double>(tokens_total);
  for (const auto& [name, c] : counts) {
    result.files[name] = c.files;
    tables.languages_log_probabilities[name] =
        std::log(static_cast<double>(c.files) / static_cast<double>(files_total));
    ClassifierTables::TokenMap& map = tables.tokens_log_probabilities[name];
    for (const auto& [token, n] : c.by_token) {
      map[token] = std::log(static_cast<double>(n) / static_cast<double>(c.tokens));
    }
  }
  return result;
}

}  // namespace quorle::lanqo::train
