// Language detection: names the programming language of a file from its name and its bytes.
//
// GetLanguages runs a fixed chain of six strategies, cheapest and surest first:
//
//   1. GetLanguagesByModeline    an Emacs or Vim modeline in the first or last lines
//   2. GetLanguagesByFilename    the exact file name ("Makefile")
//   3. GetLanguagesByShebang     the interpreter of a "#!" first line
//   4. GetLanguagesByExtension   the longest known extension of the lower-cased name
//   5. GetLanguagesByContent     telltale text, for extensions shared by several languages
//   6. GetLanguagesByClassifier  the Bayesian classifier, ranking the candidates gathered so far
//
// A strategy that yields exactly one language ends the search. One that yields several adds them
// to the candidates, which only the classifier reads. Every answer is a canonical language name
// (see languages.h), such as "C++" or "Emacs Lisp"; an empty list means no answer. Binary
// content gets no answer whatever its name.
//
// No operation fails and none keeps state between calls. The tables, patterns and classifier
// behind them are built once on first use and are read-only afterwards, so every function here
// may be called from any number of threads at once. The caller's content is never changed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lanqo/classifier.h"
#include "lanqo/languages.h"

namespace quorle::lanqo {

// An ordered list of language names, best first; empty means no answer.
using Languages = std::vector<std::string>;

// A detection strategy: (file name, content, candidates so far) -> languages. Each strategy uses
// only the arguments it needs. The file name is the caller's, directory part included.
using Strategy = Languages (*)(std::string_view filename, std::string_view content,
                               const Languages& candidates);

// The six strategies that GetLanguages runs, in their order (above).
std::span<const Strategy> DefaultStrategies();

// The first language of GetLanguages, or "" when there is none.
std::string GetLanguage(std::string_view filename, std::string_view content);

// The result of the strategy chain: the single answer of the first strategy that has one, else
// the classifier's ranking of every candidate gathered (empty when there were none, or when the
// content is empty). Empty for binary content.
Languages GetLanguages(std::string_view filename, std::string_view content);

// GetLanguages with `classifier` as the last strategy in place of DefaultClassifier, for
// measuring other tables through the whole chain.
Languages GetLanguagesWithClassifier(std::string_view filename, std::string_view content,
                                     const Classifier& classifier);

// The strategies. Each returns zero names or the list its table or test gives.

// An Emacs ("-*- mode: ruby -*-") or Vim ("vim: ft=ruby") modeline. Once the content has 10 or
// more newlines only its first five and last four or five lines are searched.
Languages GetLanguagesByModeline(std::string_view filename, std::string_view content,
                                 const Languages& candidates);
Languages GetLanguagesByEmacsModeline(std::string_view filename, std::string_view content,
                                      const Languages& candidates);
Languages GetLanguagesByVimModeline(std::string_view filename, std::string_view content,
                                    const Languages& candidates);
// The last element of the path, looked up case-sensitively in the file-name table.
Languages GetLanguagesByFilename(std::string_view filename, std::string_view content,
                                 const Languages& candidates);
// The interpreter of the first line (ShebangInterpreter) in the interpreter table.
Languages GetLanguagesByShebang(std::string_view filename, std::string_view content,
                                const Languages& candidates);
// The first suffix of the lower-cased name, from its first "." on, that the extension table
// holds: "x.blade.php" finds ".blade.php" before ".php".
Languages GetLanguagesByExtension(std::string_view filename, std::string_view content,
                                  const Languages& candidates);
// The content heuristic of the lower-cased last extension of the file name, if it has one.
Languages GetLanguagesByContent(std::string_view filename, std::string_view content,
                                const Languages& candidates);
// DefaultClassifier's ranking of the candidates; empty when there are none.
Languages GetLanguagesByClassifier(std::string_view filename, std::string_view content,
                                   const Languages& candidates);

// `classifier`'s ranking of the candidates, a repeated name counting as extra weight. Empty for
// empty content.
Languages GetLanguagesBySpecificClassifier(std::string_view content, const Languages& candidates,
                                           const Classifier& classifier);

// The interpreter named by the first line of `content`: "python" for "#!/usr/bin/env python",
// "python3" for "#!/usr/bin/python3.6", the word after "exec" for a "#!/bin/sh" script that
// re-executes itself ("exec guile -s $0 $@" within its first five lines), "" when the first line
// is no shebang line or does not fit in 65,536 bytes.
std::string ShebangInterpreter(std::string_view content);

// Builds every table, pattern and the default classifier now, so that the first detection does
// not pay for it. Optional; calling it again costs nothing.
void LoadDetectionData();

// True when a zero byte occurs among the first 8000 bytes of `content`.
bool IsBinary(std::string_view content);

}  // namespace quorle::lanqo
