// Content heuristics: telltale text that tells apart the languages sharing an extension.
//
// For each of a fixed set of extensions (".h", ".m", ".sql", ...) a Heuristic holds an ordered
// list of rules and a fallback. A rule is a test on the whole content and a language; the first
// rule whose test holds names its language and no later rule runs. When none holds, the fallback
// is the answer: one language, several, or none. A test is one pattern, any of several (tried in
// order until one matches), or all of several; a pattern holds when it occurs anywhere in the
// content.
//
// Content is read as UTF-8 in which each invalid byte is one character (U+FFFD) that "." and
// negated classes match; case-insensitive patterns fold case over Unicode, so "(?i)k" also
// matches the Kelvin sign. The patterns run in RE2's UTF-8 mode, on a cleaned copy when the
// content has invalid bytes (the caller's bytes are never changed).
//
// The heuristics come from the built-in data file heuristics.txt, are built once on first use and
// are read-only afterwards; any number of threads may run them at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/error.h"
#include "lanqo/data/embedded.h"
#include "lanqo/internal/regex/regex.h"
#include "lanqo/language_table.h"

namespace quorle::lanqo {

// One compiled pattern of a heuristic, with a name for messages that joins the extension, the
// language and the pattern's number within the heuristic: "h_CPlusPlus_Matcher_3".
class Matcher {
 public:
  Matcher(std::string name, std::string_view pattern, regex::Pattern compiled)
      : name_(std::move(name)), pattern_(pattern), compiled_(std::move(compiled)) {}

  const std::string& name() const { return name_; }
  // The pattern as written in the data.
  std::string_view pattern() const { return pattern_; }
  // True when the pattern occurs anywhere in `content`.
  bool Match(std::string_view content) const { return compiled_.Search(content); }
  // As Match, for content known to be valid UTF-8.
  bool MatchValid(std::string_view content) const;

 private:
  std::string name_;
  std::string_view pattern_;
  regex::Pattern compiled_;
};

class Heuristic {
 public:
  enum class Test {
    kAny,  // any one of the patterns occurs
    kAll,  // every pattern occurs
  };
  struct Rule {
    Test test;
    std::string_view language;  // canonical
    std::vector<Matcher> matchers;
  };

  Heuristic(std::string_view extension, std::vector<Rule> rules,
            std::vector<std::string_view> fallback)
      : extension_(extension), rules_(std::move(rules)), fallback_(std::move(fallback)) {}

  // Lower case, with its leading ".".
  std::string_view extension() const { return extension_; }
  const std::vector<Rule>& rules() const { return rules_; }
  LanguageList fallback() const { return fallback_; }

  // The answer for `content`, all of it: a list of the first holding rule's language, or the
  // fallback.
  LanguageList Languages(std::string_view content) const;

 private:
  std::string_view extension_;
  std::vector<Rule> rules_;
  std::vector<std::string_view> fallback_;
};

// ContentMatchers: extension -> its heuristic.
class ContentMatcherTable {
 public:
  using Parts = std::vector<std::unique_ptr<Heuristic>>;

  // Reads heuristics.txt-style data (see that file's header); the table refers to the file's
  // text, which must outlive it. Errors (ErrBadDataRow) name the file and line:
  // malformed rows, unknown languages, patterns that do not compile, an extension whose lines
  // are not together or lack their closing "else" line.
  static errors::Result<ContentMatcherTable> FromDataFile(const base::EmbeddedFile& file);

  // The heuristic for `extension` (lower case, with its leading "."), or null. The extension is
  // compared byte for byte: the caller lower-cases it.
  const Heuristic* Find(std::string_view extension) const;

  // In the order of the data.
  const Parts& heuristics() const { return heuristics_; }
  size_t size() const { return heuristics_.size(); }

 private:
  Parts heuristics_;
  std::unordered_map<std::string_view, const Heuristic*> index_;
};

// The built-in heuristics.
const ContentMatcherTable& ContentMatchers();

}  // namespace quorle::lanqo
