// The source tokenizer: turns file content into the tokens that the classifier scores.
//
// The tokens are those of seven steps over a private copy of (at most the first 100,000 bytes
// of) the content. Each step takes some tokens out of the text and hands the rest on:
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
// steps. Text is read as UTF-8 with each invalid byte one character.
//
// Each step is defined by its pattern; reference.h runs the patterns as written and is the
// definition. What runs here is a scanner that gives the same tokens in the same order without a
// pattern engine (see tokenizer.cc for why each step's scan is exact). Both are safe to call from
// any number of threads at once and never change the caller's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorle::lanqo::tokenizer {

// Only this many leading bytes of the content are tokenized (a cut by bytes, which may split a
// multi-byte character).
inline constexpr size_t kMaxContentBytes = 100000;

// The tokens of one text, as views into buffers that the list owns. Scanning again reuses the
// buffers, so a list kept by a thread tokenizes without allocating once it has grown. Not safe
// for concurrent use; the views stay valid until the next Scan or the list's end.
class TokenList {
 public:
  TokenList() = default;
  TokenList(const TokenList&) = delete;
  TokenList& operator=(const TokenList&) = delete;

  // Replaces the list with the tokens of `content`.
  void Scan(std::string_view content);

  const std::vector<std::string_view>& tokens() const { return tokens_; }

 private:
  // Where a token lies: in text_ (the working text) or, with kOwn set, in own_ (tokens that are
  // not a run of the final text: shebang tokens and the tag tokens of step 2).
  struct Span {
    uint32_t offset;
    uint32_t size;
  };
  static constexpr uint32_t kOwn = 0x80000000u;

  void Shebangs();
  void Tags();
  void Literals();
  void Rest();
  void AddOwn(std::string_view a, std::string_view b = {});

  std::string text_;
  std::string own_;
  std::vector<Span> head_;  // steps 1 and 2
  std::vector<Span> punctuation_, words_, operators_, remainders_;
  std::vector<std::string_view> tokens_;
};

// The tokens of `content`, in the order the steps find them, with repetitions. Empty content
// gives no tokens. Never fails.
std::vector<std::string> Tokenize(std::string_view content);

}  // namespace quorle::lanqo::tokenizer
