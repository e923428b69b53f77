/*
 * Wraps RE2 for text that may hold invalid UTF-8. The header's ForEachMatch template drives the
 * matching loop and calls down here for each engine run and for the step past an empty match;
 * ReplaceAll is built on that same loop, so both agree on what a match is. Search stands apart: it
 * answers only yes or no, so it may run on a repaired copy.
 */
#include "lanqo/internal/regex/regex.h"

#include <cstdio>
#include <cstdlib>

#include "lanqo/internal/regex/utf8.h"

namespace quorle::lanqo::regex {

errors::Result<Pattern> Pattern::Compile(std::string_view pattern, Encoding encoding) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(encoding == Encoding::kLatin1 ? RE2::Options::EncodingLatin1
                                                     : RE2::Options::EncodingUTF8);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return errors::Fail(ErrBadPattern.New(pattern, re->error()));
  return Pattern(std::move(re), encoding);
}

Pattern Pattern::MustCompile(std::string_view pattern, Encoding encoding) {
  auto compiled = Compile(pattern, encoding);
  if (!compiled) {
    std::fprintf(stderr, "lanqo: %s\n", compiled.error().Text().c_str());
    std::abort();
  }
  return std::move(*compiled);
}

Pattern Pattern::WithFirstBytes(std::string_view bytes) && {
  has_first_bytes_ = true;
  first_bytes_ = {};
  // Where char is signed, 0xFF would index at -1 without the cast.
  for (char c : bytes) first_bytes_[static_cast<unsigned char>(c)] = true;
  return std::move(*this);
}

bool Pattern::Search(std::string_view text) const {
  if (encoding_ == Encoding::kUtf8 && !utf8::IsValid(text)) {
    const std::string readable = utf8::ReplaceInvalid(text);
    return RE2::PartialMatch(readable, *re_);
  }
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

namespace internal {

bool MatchAt(const RE2& re, std::string_view text, size_t pos, bool anchored,
             std::string_view* groups, int ngroups) {
  constexpr int kInline = 8;
  re2::StringPiece inline_pieces[kInline];
  std::vector<re2::StringPiece> heap_pieces;
  re2::StringPiece* pieces = inline_pieces;
  if (ngroups > kInline) {
    heap_pieces.resize(ngroups);
    pieces = heap_pieces.data();
  }
  // The whole text goes in with `pos` as the start, not a substring, so "^" and "\b" still see
  // what comes before: "^a" finds one match in "aaa", not three.
  if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(),
                anchored ? RE2::ANCHOR_START : RE2::UNANCHORED, pieces, ngroups)) {
    return false;
  }
  for (int i = 0; i < ngroups; ++i) {
    // A group that took no part has no data; it reads as empty.
    groups[i] = pieces[i].data() == nullptr ? std::string_view()
                                            : std::string_view(pieces[i].data(), pieces[i].size());
  }
  return true;
}

size_t StepAfterEmpty(std::string_view text, size_t pos) {
  // Decode reports width 0 at the end of the text, which would leave the caller's loop in place; 1
  // carries `pos` past the end and stops it.
  if (pos >= text.size()) return 1;
  // One character of the UTF-8 reading, even for a Latin-1 pattern: the next search then starts
  // on a character boundary, as a search over characters would.
  return static_cast<size_t>(utf8::Decode(text.substr(pos)).width);
}

}  // namespace internal

std::string ReplaceAll(const Pattern& pattern, std::string_view text,
                       std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  size_t last = 0;
  ForEachMatch(pattern, text, 1, [&](Groups g) {
    // Groups point into `text`, so pointer difference gives the offset. With "a+" and "-" on
    // "baaacaa", the matches start at 1 and 5, `last` becomes 4 and then 7, and the result is
    // "b-c-".
    const size_t start = g[0].data() - text.data();
    out.append(text.substr(last, start - last));
    out.append(replacement);
    last = start + g[0].size();
  });
  out.append(text.substr(last));
  return out;
}

}  // namespace quorle::lanqo::regex
