// The tokenizer written as its patterns: each of the seven steps (see tokenizer.h) is the RE2
// search or replacement of its pattern, exactly as the steps are defined.
//
// This form is the definition of the tokens. The scanner behind Tokenize gives the same tokens
// several times faster; the tests, the differential fuzz target (fuzz/tokenizer_fuzzer.cc) and
// `lanqo_train --check-tokenizer` on the whole corpus compare the two. Keep both: a change of
// the tokens is made here first, then in the scanner until they agree again.
//
// Safe to call from any number of threads at once; never changes the caller's bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lanqo/internal/regex/regex.h"

namespace quorle::lanqo::tokenizer::reference {

// The tokens of `content`, as Tokenize gives them.
std::vector<std::string> Tokenize(std::string_view content);

// The compiled shebang pattern of step 1, which the scanner runs at each line that starts "#!".
const regex::Pattern& ShebangPattern();

// For tests: the compiled patterns that declare their first bytes (see regex.h), so that a test
// can check each declaration against the same pattern searched without it.
std::vector<const regex::Pattern*> PatternsWithFirstBytes();

}  // namespace quorle::lanqo::tokenizer::reference
