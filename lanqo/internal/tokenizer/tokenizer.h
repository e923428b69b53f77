// The source tokenizer: turns file content into the tokens that the classifier scores.
//
// `Tokenize` runs seven steps over a private copy of (at most the first 100,000 bytes of) the
// content. Each step takes some tokens out of the text and hands the rest on:
//
//   1. shebang lines      one "SHEBANG#!<interpreter>" token per line; text unchanged
//   2. SGML tags          "<tag>" and attribute tokens; tags blanked
//   3. literals, comments no tokens; strings, block and line comments and numbers blanked
//   4. punctuation        ; { } ( ) [ ] one by one; blanked
//   5. words              runs of letters, digits and _ . @ # / *; blanked
//   6. operators          < << + - % & && | ||; blanked
//   7. remainders         every other character, one token each; text unchanged
//
// To blank is to replace each match by one space. The token tables of the classifier were
// counted with exactly this pipeline, including its two quirks, so neither may be "fixed": step 1
// leaves the shebang line in place (its parts come out again in later steps), and step 2 writes
// ">" over the byte after a tag's name before reading the attributes and before blanking, so a
// tag with attributes is blanked only up to that ">" and its attribute text stays for later
// steps.
//
// Text is read as UTF-8 with each invalid byte one character; the patterns run in Latin-1 mode
// on the raw bytes, which for these patterns gives the same matches (see regex.h). Tokenize is
// safe to call from any number of threads at once; it never changes the caller's bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorle::lanqo::tokenizer {

// Only this many leading bytes of the content are tokenized (a cut by bytes, which may split a
// multi-byte character).
inline constexpr size_t kMaxContentBytes = 100000;

// The tokens of `content`, in the order the steps find them, with repetitions. Empty content
// gives no tokens. Never fails.
std::vector<std::string> Tokenize(std::string_view content);

}  // namespace quorle::lanqo::tokenizer
