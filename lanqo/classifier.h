// The Bayesian classifier: ranks candidate languages by how likely a text's tokens are in each.
//
// The score of a language is its log prior plus, for every token of the text (repetitions
// included), the token's log-probability in that language; a token the language has never shown
// scores ln(1 / total tokens of the training data). The tables come from the training tool
// (lanqo/train), which counts the tokens of a labelled corpus with the same tokenizer.
//
// A Classifier is immutable once made; Classify may be called from any number of threads at
// once. DefaultClassifier is built from the tables compiled into the program on first use.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/error.h"

namespace quorle::lanqo {

// Candidate language name -> weight. The weight (how many strategies proposed the language) is
// carried for callers; it takes no part in the score.
using CandidateWeights = std::map<std::string, double, std::less<>>;

class Classifier {
 public:
  virtual ~Classifier() = default;

  // The languages of `candidates`, best first. Each candidate name is first resolved as an alias
  // (so "cpp" and "C++" are one language, "C++"); a name that is no alias is scored under its
  // own name. With no candidates, every language the classifier knows is ranked. Empty content
  // gives an empty list.
  virtual std::vector<std::string> Classify(std::string_view content,
                                            const CandidateWeights& candidates) const = 0;
};

// The trained tables of a classifier.
struct ClassifierTables {
  // Transparent hashing, so that token lookups take a string_view.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using TokenMap = std::unordered_map<std::string, double, Hash, std::equal_to<>>;

  // Language -> ln(its share of the sample files).
  std::unordered_map<std::string, double, Hash, std::equal_to<>> languages_log_probabilities;
  // Language -> token -> ln(the token's share of the language's tokens).
  std::unordered_map<std::string, TokenMap, Hash, std::equal_to<>> tokens_log_probabilities;
  // Tokens counted over the whole training corpus; sets the score of unseen tokens.
  double tokens_total = 0;
};

inline const errors::Kind ErrBadClassifierTables = errors::NewKind("classifier tables line %d: %s");

// Reads tables in the text form that WriteClassifierTables writes. Every row is checked: an
// unknown row type, a malformed number, a duplicate or a token before its language's row is an
// error of kind ErrBadClassifierTables naming the line.
errors::Result<ClassifierTables> ParseClassifierTables(std::string_view text);

// The text form of `tables`: a header comment, then one "total" row, then per language, in byte
// order of the names, a "language" row with its prior followed by its tokens in byte order, each
// value with six decimals. Tokens are escaped so that a row is always one line ("\\", "\t",
// "\n", "\r" and other control bytes as "\xHH"). The same tables always give the same bytes.
std::string WriteClassifierTables(const ClassifierTables& tables);

// A token as WriteClassifierTables writes it on its row.
std::string EscapeToken(std::string_view token);

// A classifier over `tables`.
std::unique_ptr<Classifier> NewClassifier(ClassifierTables tables);

// The classifier over the built-in tables, made on first use and shared by all threads.
const Classifier& DefaultClassifier();

}  // namespace quorle::lanqo
