// Pattern compilation and the "find all" and "replace all" operations of detection.
//
// Detection reads its input as UTF-8 in which an invalid byte is one replacement character that
// "." and negated classes match (see utf8.h). RE2 in UTF-8 mode matches no invalid byte at all,
// so each pattern is compiled for one of two ways of getting that reading:
//
//  - Encoding::kLatin1 runs on the raw bytes, every byte one character. For a pattern written in
//    ASCII this gives the same matches as the UTF-8 reading as long as (a) every match starts at
//    a byte that only an ASCII element of the pattern matches, and (b) every element that can
//    match a non-ASCII character ("." or a negated class) is repeated and stopped only by an
//    ASCII character or the end of the text, and (c) the pattern folds no case: with (?i) the
//    UTF-8 reading lets "k" match U+212A and "s" match U+017F. Offsets then stay those of the
//    caller's bytes. The tokenizer's patterns all meet (a) to (c).
//  - Encoding::kUtf8 runs on strict UTF-8; `Search` first replaces each invalid byte by U+FFFD
//    when the text holds one. This is exact for every pattern but moves offsets, so it serves
//    yes-or-no searches such as the content heuristics.
//
// Compiled patterns are immutable and safe to use from any number of threads at once.
#pragma once

#include <re2/re2.h>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace quorle::lanqo::regex {

inline const errors::Kind ErrBadPattern = errors::NewKind("invalid pattern %q: %s");

enum class Encoding { kLatin1, kUtf8 };

// A compiled pattern and the encoding it was compiled for.
class Pattern {
 public:
  // Compiles `pattern` (RE2 syntax); an error of kind ErrBadPattern when RE2 rejects it.
  static errors::Result<Pattern> Compile(std::string_view pattern, Encoding encoding);
  // Compiles a pattern fixed in the program; a pattern that does not compile is a programming
  // error, so the process is stopped with a message naming it.
  static Pattern MustCompile(std::string_view pattern, Encoding encoding);

  Pattern(Pattern&&) = default;
  Pattern& operator=(Pattern&&) = default;

  const RE2& re2() const { return *re_; }
  Encoding encoding() const { return encoding_; }
  // The number of capturing groups.
  int Groups() const { return re_->NumberOfCapturingGroups(); }

  // True when the pattern occurs anywhere in `text` (an unanchored search), with "^" and "$"
  // anchored at the ends of the text unless the pattern's flags say otherwise. Never changes
  // `text`.
  bool Search(std::string_view text) const;

  // Declares the bytes that can start a match, for a pattern that never matches the empty text
  // and whose every match starts with one of `bytes`. ForEachMatch then skips other bytes
  // without running the engine and tries a match anchored at each candidate: the first candidate
  // where one succeeds is the leftmost start, and the anchored leftmost-first match there is the
  // one an unanchored search would find, at a fraction of the cost per match. A wrong
  // declaration loses matches.
  Pattern WithFirstBytes(std::string_view bytes) &&;
  // The declared first bytes, or null.
  const std::array<bool, 256>* first_bytes() const {
    return has_first_bytes_ ? &first_bytes_ : nullptr;
  }

 private:
  Pattern(std::unique_ptr<RE2> re, Encoding encoding) : re_(std::move(re)), encoding_(encoding) {}
  std::unique_ptr<RE2> re_;
  Encoding encoding_;
  bool has_first_bytes_ = false;
  std::array<bool, 256> first_bytes_{};
};

// One match: groups[0] is the whole match, groups[i] capturing group i (empty when the group
// took no part). Each view points into the searched text.
using Groups = std::span<const std::string_view>;

// Calls `fn(groups)` for every match of `pattern` in `text`, in order: successive
// non-overlapping leftmost matches, each search starting where the previous match ended (the
// text before that point still counts as context for "^" and "\b"). An empty match
// right where the previous match ended is not taken; after an empty match the search moves on
// by one character. `groups` carries the whole match and the first `groups - 1` capturing
// groups; pass 1 when only the whole match is needed, which is faster. Offsets are those of
// `text`, so the pattern should be a kLatin1 one: a kUtf8 pattern matches no invalid byte here.
template <typename Fn>
void ForEachMatch(const Pattern& pattern, std::string_view text, int groups, Fn&& fn);

// `text` with every match of `pattern` that ForEachMatch finds replaced by `replacement`.
std::string ReplaceAll(const Pattern& pattern, std::string_view text, std::string_view replacement);

namespace internal {
// Searches from `pos`, or only at `pos` when `anchored`; fills `groups` and returns true on a
// match.
bool MatchAt(const RE2& re, std::string_view text, size_t pos, bool anchored,
             std::string_view* groups, int ngroups);
// Bytes to move on after an empty match at `pos`: the width of the character there.
size_t StepAfterEmpty(std::string_view text, size_t pos);
}  // namespace internal

template <typename Fn>
void ForEachMatch(const Pattern& pattern, std::string_view text, int groups, Fn&& fn) {
  constexpr int kInline = 8;
  std::string_view inline_groups[kInline];
  std::vector<std::string_view> heap_groups;
  std::string_view* g = inline_groups;
  if (groups > kInline) {
    heap_groups.resize(groups);
    g = heap_groups.data();
  }
  size_t pos = 0;
  if (const std::array<bool, 256>* first = pattern.first_bytes()) {
    while (pos < text.size()) {
      if (!(*first)[static_cast<unsigned char>(text[pos])] ||
          !internal::MatchAt(pattern.re2(), text, pos, true, g, groups) || g[0].empty()) {
        ++pos;
        continue;
      }
      pos += g[0].size();
      fn(Groups(g, groups));
    }
    return;
  }
  // -1 until a first match: an empty match at offset 0 is then taken.
  ptrdiff_t previous_end = -1;
  while (pos <= text.size()) {
    if (!internal::MatchAt(pattern.re2(), text, pos, false, g, groups)) break;
    const size_t start = g[0].data() - text.data();
    const size_t end = start + g[0].size();
    bool accept = true;
    if (end == pos) {
      // An empty match: never right after the previous match; step over one character.
      if (static_cast<ptrdiff_t>(start) == previous_end) accept = false;
      pos += internal::StepAfterEmpty(text, pos);
    } else {
      pos = end;
    }
    previous_end = static_cast<ptrdiff_t>(end);
    if (accept) fn(Groups(g, groups));
  }
}

}  // namespace quorle::lanqo::regex
