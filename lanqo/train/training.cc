/*
 * Turns corpus folders into classifier tables: ListSamples walks and orders the files, Train picks
 * among them, reads each pick and feeds its bytes to a TableBuilder, and Build turns the counts
 * into log probabilities. Sorted listings and ordered maps keep the result independent of the
 * order in which the file system returns entries. A read or naming error ends the run, while
 * entries that are merely unsuitable are noted in `skipped`.
 */
#include "lanqo/train/training.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

#include "lanqo/internal/tokenizer/tokenizer.h"
#include "lanqo/languages.h"
#include "lanqo/lanqo.h"
#include "lanqo/train/refused_words.h"

namespace quorle::lanqo::train {
namespace {

namespace fs = std::filesystem;

// The regular files below `dir`, sorted, without following links; what is left out goes to
// `skipped`.
errors::Result<std::vector<fs::path>> FilesBelow(const fs::path& dir,
                                                 std::vector<std::string>& skipped) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // symlink_status describes the link itself; a status that followed it would report the target
    // and hide the link.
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
  // A failed increment also turns the iterator into the end iterator, so only `ec` tells an error
  // from a finished walk.
  if (ec) return errors::Fail(ErrBadCorpus.New(dir.string(), ec.message()));
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

void TableBuilder::Add(const std::string& language, std::string_view content) {
  // Creates the entry on a language's first sample, so a file that yields no tokens still counts
  // towards the prior.
  Counts& c = counts_[language];
  ++c.files;
  for (std::string& token : tokenizer::Tokenize(content)) {
    ++c.by_token[std::move(token)];
    ++c.tokens;
  }
}

// The totals need a full pass before any prior can be computed. A language with 3 of 12 files gets
// ln(0.25). With no samples neither loop runs, so nothing is divided by zero.
ClassifierTables TableBuilder::Build() const {
  int64_t files_total = 0, tokens_total = 0;
  for (const auto& [name, c] : counts_) {
    files_total += c.files;
    tokens_total += c.tokens;
  }
  ClassifierTables tables;
  tables.tokens_total = static_cast<double>(tokens_total);
  for (const auto& [name, c] : counts_) {
    tables.languages_log_probabilities[name] =
        std::log(static_cast<double>(c.files) / static_cast<double>(files_total));
    // Indexing creates the map even for a language without tokens, so both tables list the same
    // languages.
    ClassifierTables::TokenMap& map = tables.tokens_log_probabilities[name];
    for (const auto& [token, n] : c.by_token) {
      // Left out, not renormalised: the other tokens keep their shares.
      if (RepositoryRefuses(EscapeToken(token))) continue;
      // A token seen 2 times among 8 gets ln(0.25). The divisor is at least 1 here, because
      // `by_token` has an entry.
      map[token] = std::log(static_cast<double>(n) / static_cast<double>(c.tokens));
    }
  }
  return tables;
}

std::map<std::string, int> TableBuilder::Files() const {
  std::map<std::string, int> files;
  for (const auto& [name, c] : counts_) files[name] = c.files;
  return files;
}

errors::Result<std::vector<Sample>> ListSamples(const std::vector<fs::path>& roots,
                                                std::vector<std::string>& skipped) {
  std::vector<Sample> samples;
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
      // The status is that of the link itself, so a linked language folder is skipped here and not
      // walked.
      if (!fs::is_directory(fs::symlink_status(dir))) {
        skipped.push_back(dir.string() + ": not a language folder");
        continue;
      }
      if (!CanonicalName(name)) {
        return errors::Fail(ErrBadCorpus.New(dir.string(), "not a canonical language name"));
      }
      auto files = FilesBelow(dir, skipped);
      if (!files) return errors::Fail(files.error());
      for (fs::path& file : *files) samples.push_back({name, std::move(file)});
    }
  }
  // Joins a language's samples from all roots into one run. Being stable, the sort keeps them in
  // the order of the roots and, within a root, by path.
  std::stable_sort(samples.begin(), samples.end(),
                   [](const Sample& a, const Sample& b) { return a.language < b.language; });
  return samples;
}

errors::Result<std::string> ReadSample(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return errors::Fail(
        ErrBadCorpus.Wrap(errors::Error::Errno(errno), path.string(), "cannot open"));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // Inserting an empty file sets the fail bit on `buffer`, not on `in`, so it yields an empty
  // string and no error.
  if (in.bad()) return errors::Fail(ErrBadCorpus.New(path.string(), "cannot read"));
  return std::move(buffer).str();
}

errors::Result<TrainingResult> Train(const std::vector<fs::path>& roots,
                                     const TrainingOptions& options) {
  TrainingResult result;
  auto samples = ListSamples(roots, result.skipped);
  if (!samples) return errors::Fail(samples.error());
  std::map<std::string, size_t> per_language;
  // The selection below needs each language's full count before its first sample is considered.
  for (const Sample& sample : *samples) ++per_language[sample.language];
  std::map<std::string, size_t> seen;
  TableBuilder builder;
  for (const Sample& sample : *samples) {
    // Sample i of F is kept when it starts a new step of F / max: an even spread of max.
    const size_t i = seen[sample.language]++, total = per_language[sample.language];
    const size_t max = static_cast<size_t>(options.max_files_per_language);
    // With total 5 and max 2, i * max / total runs 0, 0, 0, 1, 1, 2 for i from 0 to 5, so samples
    // 2 and 4 are kept. The choice precedes reading, so a pick that proves empty or binary is not
    // replaced.
    if (max > 0 && total > max && i * max / total == (i + 1) * max / total) continue;
    auto content = ReadSample(sample.path);
    if (!content) return errors::Fail(content.error());
    if (content->empty()) {
      result.skipped.push_back(sample.path.string() + ": empty");
    } else if (IsBinary(*content)) {
      result.skipped.push_back(sample.path.string() + ": binary");
    } else {
      const std::string_view counted(*content);
      builder.Add(sample.language,
                  options.max_bytes > 0 ? counted.substr(0, options.max_bytes) : counted);
    }
  }
  result.tables = builder.Build();
  result.files = builder.Files();
  return result;
}

}  // namespace quorle::lanqo::train
