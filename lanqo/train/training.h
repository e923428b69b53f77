// Training of the classifier: counts the tokens of a labelled corpus into classifier tables.
//
// A corpus is a folder holding one folder per language, named by the language's canonical name
// ("C++", "Emacs Lisp"); every regular file below a language's folder, at any depth, is a sample
// of it. For each language L the tables hold ln(files of L / all files) as its prior and, for
// each token the tokenizer finds in its samples, ln(count of the token in L / tokens of L); the
// tokens of all samples together are the total. The same corpus always gives the same tables.
//
// Tokens that the repository's word check would refuse (see refused_words.h) are counted in the
// totals but get no row of their own, so the written tables can always be committed.
//
// Symbolic links are never followed, so a corpus cannot pull in files from outside itself.
// Empty and binary files (see IsBinary) teach nothing and are skipped.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "errors/error.h"
#include "lanqo/classifier.h"

namespace quorle::lanqo::train {

inline const errors::Kind ErrBadCorpus = errors::NewKind("corpus %s: %s");

// Counts samples into tables. Not safe for concurrent use; one per training run.
class TableBuilder {
 public:
  // Counts one sample file of `language`.
  void Add(const std::string& language, std::string_view content);
  // The tables of every sample added so far.
  ClassifierTables Build() const;
  // Sample files per language.
  std::map<std::string, int> Files() const;

 private:
  struct Counts {
    int files = 0;
    int64_t tokens = 0;
    std::map<std::string, int64_t> by_token;
  };
  std::map<std::string, Counts> counts_;
};

// One sample of a corpus.
struct Sample {
  std::string language;
  std::filesystem::path path;
};

// The samples of `roots` in a fixed order (language, then path), with what was left out and
// why in `skipped`. Errors as for Train; files are not read.
errors::Result<std::vector<Sample>> ListSamples(const std::vector<std::filesystem::path>& roots,
                                                std::vector<std::string>& skipped);

// The bytes of a file; an error naming it when it cannot be read.
errors::Result<std::string> ReadSample(const std::filesystem::path& path);

struct TrainingResult {
  ClassifierTables tables;
  // Sample files per language, and files left out with the reason ("empty", "binary",
  // "symbolic link", "not a regular file").
  std::map<std::string, int> files;
  std::vector<std::string> skipped;
};

// What of the corpus training counts. The defaults count every sample whole (as far as the
// tokenizer reads).
struct TrainingOptions {
  // Only this many leading bytes of each sample are counted; 0 for all.
  size_t max_bytes = 0;
  // At most this many samples of one language, chosen evenly spread over its samples in their
  // order (so over its packages); 0 for all.
  int max_files_per_language = 0;
};

// Trains on the union of `roots`. An error of kind ErrBadCorpus when a root cannot be read, a
// folder below it is not named by a canonical language, or a file cannot be read.
errors::Result<TrainingResult> Train(const std::vector<std::filesystem::path>& roots,
                                     const TrainingOptions& options = {});

}  // namespace quorle::lanqo::train
