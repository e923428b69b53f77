// Test support: the grammars of the build by pool key and our sample files,
// drivers/treesitter/testdata/<key>/sample.<ext> (parses without error) and broken.<ext> (has a
// syntax error), in the checkout (base/build_paths.h).
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/build_paths.h"
#include "drivers/treesitter/grammar.h"
#include "sdk/server/logger.h"

namespace quorle::drivers::treesitter::testing {

// The file extension of each language's samples, by pool key.
inline const std::map<std::string, std::string>& SampleExtensions() {
  static const std::map<std::string, std::string> extensions = {
      {"python", "py"}, {"javascript", "js"}, {"typescript", "ts"}, {"go", "go"},
      {"java", "java"}, {"ruby", "rb"},       {"shell", "sh"},      {"c", "c"},
      {"cpp", "cpp"},   {"csharp", "cs"},     {"php", "php"},       {"rust", "rs"}};
  return extensions;
}

// The pool keys that have samples, in ascending order.
inline std::vector<std::string> SampleKeys() {
  std::vector<std::string> keys;
  for (const auto& [key, ext] : SampleExtensions()) keys.push_back(key);
  return keys;
}

// The text of testdata/<key>/<name>.<ext>; throws when it cannot be read.
inline std::string Sample(const std::string& key, const std::string& name) {
  const std::string path = std::string(build::kSourceDir) + "/drivers/treesitter/testdata/" + key +
                           "/" + name + "." + SampleExtensions().at(key);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The grammar of a pool key; throws for a key the build has no grammar for.
inline const Grammar& GrammarOf(std::string_view key) {
  for (const Grammar& g : AllGrammars()) {
    if (g.key == key) return g;
  }
  throw std::runtime_error("no grammar " + std::string(key));
}

// A broken input whose parse holds a node error recovery inserted for a hidden symbol (one the
// grammar keeps out of its trees): the answer is ERROR with these messages, and both trees hold a
// missing node of that type.
struct HiddenMissingCase {
  std::string key;
  std::string text;
  std::vector<std::string> errors;
  std::string type;
};

// Such inputs for every language where we met them.
inline const std::vector<HiddenMissingCase>& HiddenMissingCases() {
  static const std::vector<HiddenMissingCase> cases = {
      {"python", "c\n1 3", {"syntax error at line 2, column 2: missing \"_newline\""}, "_newline"},
      {"python",
       "1 {'",
       {"syntax error at line 1, column 2: missing \"_newline\"",
        "syntax error at line 1, column 3: unexpected \"{'\""},
       "_newline"},
      {"go",
       "t\nt",
       {"syntax error at line 2, column 2: missing \"source_file_token1\""},
       "source_file_token1"},
      {"ruby",
       "[:$",
       {"syntax error at line 1, column 1: unexpected \"[:$\"",
        "syntax error at line 1, column 2: missing \"constant_suffix_token1\"",
        "syntax error at line 1, column 3: unexpected \"$\""},
       "constant_suffix_token1"},
      {"c",
       "#t#",
       {"syntax error at line 1, column 4: missing \"preproc_include_token2\""},
       "preproc_include_token2"},
      {"cpp",
       "#i)",
       {"syntax error at line 1, column 4: missing \"preproc_include_token2\""},
       "preproc_include_token2"},
      {"csharp",
       "=[];",
       {"syntax error at line 1, column 1: missing \"_identifier_token\""},
       "_identifier_token"},
      {"csharp",
       "#:t",
       {"syntax error at line 1, column 4: missing \"preproc_if_token2\""},
       "preproc_if_token2"},
  };
  return cases;
}

// A logger that prints only errors.
inline std::shared_ptr<server::Logger> QuietLog() {
  return *server::LoggerFactory{"error", "", "text"}.New();
}

}  // namespace quorle::drivers::treesitter::testing
