// The scanner behind Tokenize. It gives exactly the tokens of the patterns of reference.cc, and
// this comment says why each step's scan finds what its pattern finds. All patterns run in their
// Latin-1 reading (each byte one character), as the reference runs them, and every match of
// every pattern is non-empty, so "all matches" is a plain left-to-right walk: find the leftmost
// position where a match starts, take the match that the pattern's priorities choose there, go
// on from its end.
//
// Blanking here overwrites a match with as many spaces as it has bytes instead of one space. No
// later pattern can tell the difference: none counts spaces (a run of white space reads like one
// space to each of them), and newlines inside a blanked match are gone either way.
//
// Steps 4 to 7 are one walk over the text that step 3 leaves. Their classes are disjoint (the
// punctuation marks, the word bytes of step 5, the operator bytes other than "*" and "/", which
// step 5 takes), blanking keeps every token apart from its neighbours, and multi-byte characters
// are never touched by steps 4 to 6, so each byte falls to the same step as in the reference; the
// tokens are kept in one list per step and joined in step order.
#include "lanqo/internal/tokenizer/tokenizer.h"

#include <array>
#include <cstring>

#include "lanqo/internal/regex/regex.h"
#include "lanqo/internal/regex/utf8.h"
#include "lanqo/internal/tokenizer/reference.h"

namespace quorle::lanqo::tokenizer {
namespace {

constexpr size_t npos = std::string_view::npos;

// Byte classes of the patterns.
enum : uint16_t {
  kSpace = 1,        // \s: tab, newline, form feed, carriage return, space
  kWord = 2,         // \w: ASCII letters, digits and "_"
  kRegular = 4,      // step 5: \w and . @ # / *
  kPunctuation = 8,  // step 4: ; { } ( ) [ ]
  kOperator = 16,    // step 6, less "*" and "/": < + - % & |
  kNameEnd = 32,     // what ends a tag name in step 2: \s < > = digits " '
  kDigit = 64,
  kHex = 128,
  kStringOpen = 256,   // " '
  kCommentOpen = 512,  // first bytes of the block comment openers: / < { ( " '
  kLineMark = 1024,    // first bytes of the line comment markers: / - # % "
};

constexpr std::array<uint16_t, 256> MakeClasses() {
  std::array<uint16_t, 256> c{};
  auto add = [&c](std::string_view bytes, uint16_t cls) {
    for (char b : bytes) c[static_cast<unsigned char>(b)] |= cls;
  };
  constexpr std::string_view kDigits = "0123456789";
  constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  add("\t\n\f\r ", kSpace | kNameEnd);
  add(kDigits, kWord | kRegular | kDigit | kHex | kNameEnd);
  add(kLetters, kWord | kRegular);
  add("_", kWord | kRegular);
  add(".@#/*", kRegular);
  add(";{}()[]", kPunctuation);
  add("<+-%&|", kOperator);
  add("<>=\"'", kNameEnd);
  add("ABCDEFabcdef", kHex);
  add("\"'", kStringOpen);
  add("/<{(\"'", kCommentOpen);
  add("/-#%\"", kLineMark);
  return c;
}
constexpr std::array<uint16_t, 256> kClasses = MakeClasses();

inline bool Is(char byte, uint16_t cls) { return kClasses[static_cast<unsigned char>(byte)] & cls; }

// The first byte of class `cls` at or after `from`, or the text's size.
inline size_t Next(std::string_view t, size_t from, uint16_t cls) {
  while (from < t.size() && !Is(t[from], cls)) ++from;
  return from;
}

inline void Blank(std::string& t, size_t from, size_t to) {
  std::memset(t.data() + from, ' ', to - from);
}

// The first `needle` at or after `from`, for a pass whose `from` only grows: once a search has
// found nothing, none after it can, so a pass never scans the rest of the text twice looking for
// a closing mark that is not there. (Blanking in the pass only writes spaces, never a needle.)
class ForwardFind {
 public:
  ForwardFind(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}
  size_t From(size_t from) {
    if (none_after_ <= from) return npos;
    const size_t at = text_.find(needle_, from);
    if (at == npos) none_after_ = from;
    return at;
  }

 private:
  std::string_view text_, needle_;
  size_t none_after_ = npos;
};

// A match of the tag pattern `(?sU)(<\/?[^\s<>=\d"']+)(?:\s.*\/?>|>)`.
struct Tag {
  size_t start, name_end, end;  // name_end: just past group 1
};

// The leftmost tag match at or after `from`. The pattern is lazy throughout: at a "<" the name
// grows one byte at a time, and only where the name stops can either ending begin; taking the
// optional "/" never helps, as "/" is itself a name byte. So the match is "<", the whole run of
// name bytes (at least one), then ">" at once, or white space and everything up to the first
// ">" after it. Without either ending no match starts at this "<", nor anywhere before the end
// of its name run, which holds no "<".
bool NextTag(std::string_view t, size_t from, ForwardFind& closing, Tag& tag) {
  for (size_t p = from; p < t.size();) {
    const void* lt = std::memchr(t.data() + p, '<', t.size() - p);
    if (lt == nullptr) return false;
    p = static_cast<const char*>(lt) - t.data();
    size_t q = p + 1;
    while (q < t.size() && !Is(t[q], kNameEnd)) ++q;
    if (q > p + 1 && q < t.size()) {
      if (t[q] == '>') {
        tag = {p, q, q + 1};
        return true;
      }
      if (Is(t[q], kSpace)) {
        const size_t gt = closing.From(q + 1);
        if (gt != npos) {
          tag = {p, q, gt + 1};
          return true;
        }
      }
    }
    p = q;
  }
  return false;
}

// `(?sU)(<!--.*-->)` anywhere in `match`: a "<!--" and, from four bytes on, a "-->".
bool HoldsComment(std::string_view match) {
  const size_t open = match.find("<!--");
  return open != npos && match.find("-->", open + 4) != npos;
}

}  // namespace

void TokenList::AddOwn(std::string_view a, std::string_view b) {
  head_.push_back(
      {static_cast<uint32_t>(own_.size()) | kOwn, static_cast<uint32_t>(a.size() + b.size())});
  own_.append(a).append(b);
}

// Step 1. A match of `(?m)^#!...` starts only where a line starts with "#!"; the pattern runs
// anchored at each such place, in order, and the next search starts where a match ended.
void TokenList::Shebangs() {
  const regex::Pattern& shebang = reference::ShebangPattern();
  const std::string_view t = text_;
  std::string_view groups[3];
  for (size_t pos = 0;;) {
    const size_t at = t.find("#!", pos);
    if (at == npos) return;
    if ((at == 0 || t[at - 1] == '\n') &&
        regex::internal::MatchAt(shebang.re2(), t, at, true, groups, 3)) {
      AddOwn("SHEBANG#!", !groups[1].empty() ? groups[1] : groups[2]);
      pos = at + groups[0].size();
    } else {
      pos = at + 1;
    }
  }
}

// Step 2: every tag is found first; then, tag by tag, the ">" is written after its name and its
// tokens are read; then the tags of the altered text are blanked.
void TokenList::Tags() {
  std::string& t = text_;
  std::vector<Tag> tags;
  {
    ForwardFind closing(t, ">");
    Tag tag;
    for (size_t pos = 0; NextTag(t, pos, closing, tag); pos = tag.end) tags.push_back(tag);
  }
  for (const Tag& tag : tags) {
    const std::string_view match(t.data() + tag.start, tag.end - tag.start);
    if (HoldsComment(match)) continue;
    t[tag.name_end] = '>';
    AddOwn(match.substr(0, tag.name_end + 1 - tag.start));
    // `\s+(\w+=)|\s+([^\s>]+)`: both start at a run of white space and take all of it; the
    // first wants a word and "=" right after, the second any bytes up to white space or ">",
    // whose words are the tokens. When neither follows the run, no match starts in it.
    const size_t n = match.size();
    for (size_t i = 0; i < n;) {
      while (i < n && !Is(match[i], kSpace)) ++i;
      size_t r = i;
      while (r < n && Is(match[r], kSpace)) ++r;
      size_t w = r;
      while (w < n && Is(match[w], kWord)) ++w;
      if (w > r && w < n && match[w] == '=') {
        AddOwn(match.substr(r, w + 1 - r));
        i = w + 1;
        continue;
      }
      size_t v = r;
      while (v < n && !Is(match[v], kSpace) && match[v] != '>') ++v;
      for (size_t a = r; a < v;) {
        if (!Is(match[a], kWord)) {
          ++a;
          continue;
        }
        size_t b = a + 1;
        while (b < v && Is(match[b], kWord)) ++b;
        AddOwn(match.substr(a, b - a));
        a = b;
      }
      i = v;
    }
  }
  ForwardFind closing(t, ">");
  Tag tag;
  for (size_t pos = 0; NextTag(t, pos, closing, tag); pos = tag.end) {
    Blank(t, tag.start, tag.end);
  }
}

// Step 3, its four patterns in order, each blanking all its matches before the next runs.
void TokenList::Literals() {
  std::string& t = text_;
  const size_t n = t.size();

  // `(?sU)(".*"|'.*')`: a quote and the nearest same quote after it.
  {
    ForwardFind double_quote(t, "\""), single_quote(t, "'");
    for (size_t p = Next(t, 0, kStringOpen); p < n; p = Next(t, p, kStringOpen)) {
      const size_t close = (t[p] == '"' ? double_quote : single_quote).From(p + 1);
      if (close == npos) {
        ++p;
        continue;
      }
      Blank(t, p, close + 1);
      p = close + 1;
    }
  }

  // `(?sU)(/\*.*\*/|<!--.*-->|\{-.*-\}|\(\*.*\*\)|""".*"""|'''.*''')`: the openers begin with
  // different bytes, so at most one can start at a place; its match ends at the nearest closer
  // after the opener.
  {
    struct Pair {
      std::string_view open, close;
    };
    static constexpr Pair kPairs[] = {{"/*", "*/"}, {"<!--", "-->"},      {"{-", "-}"},
                                      {"(*", "*)"}, {"\"\"\"", "\"\"\""}, {"'''", "'''"}};
    ForwardFind closers[] = {{t, kPairs[0].close}, {t, kPairs[1].close}, {t, kPairs[2].close},
                             {t, kPairs[3].close}, {t, kPairs[4].close}, {t, kPairs[5].close}};
    const std::string_view view = t;
    for (size_t p = Next(t, 0, kCommentOpen); p < n; p = Next(t, p, kCommentOpen)) {
      size_t end = npos;
      for (size_t k = 0; k < std::size(kPairs); ++k) {
        if (view.compare(p, kPairs[k].open.size(), kPairs[k].open) != 0) continue;
        const size_t close = closers[k].From(p + kPairs[k].open.size());
        if (close != npos) end = close + kPairs[k].close.size();
        break;
      }
      if (end == npos) {
        ++p;
        continue;
      }
      Blank(t, p, end);
      p = end;
    }
  }

  // `(?m)(//|--|#|%|")\s(.*$)`: a marker, one white-space byte (a newline too), then the rest of
  // that line up to its newline or the end of the text.
  for (size_t p = Next(t, 0, kLineMark); p < n; p = Next(t, p, kLineMark)) {
    const char c = t[p];
    const size_t marker = (c == '/' || c == '-') ? 2 : 1;
    if (p + marker >= n || (marker == 2 && t[p + 1] != c) || !Is(t[p + marker], kSpace)) {
      ++p;
      continue;
    }
    size_t end = t.find('\n', p + marker + 1);
    if (end == npos) end = n;
    Blank(t, p, end);
    p = end;
  }

  // `(0x[0-9A-Fa-f]([0-9A-Fa-f]|\.)*|\d(\d|\.)*)([uU][lL]{0,2}|([eE][-+]\d*)?[fFlL]*)`: every
  // part is greedy and the suffix may be empty, so the first alternative that starts here wins
  // and each part takes all it can.
  for (size_t p = Next(t, 0, kDigit); p < n; p = Next(t, p, kDigit)) {
    size_t e;
    if (t[p] == '0' && p + 2 < n && t[p + 1] == 'x' && Is(t[p + 2], kHex)) {
      e = p + 3;
      while (e < n && (Is(t[e], kHex) || t[e] == '.')) ++e;
    } else {
      e = p + 1;
      while (e < n && (Is(t[e], kDigit) || t[e] == '.')) ++e;
    }
    if (e < n && (t[e] == 'u' || t[e] == 'U')) {
      ++e;
      for (int l = 0; l < 2 && e < n && (t[e] == 'l' || t[e] == 'L'); ++l) ++e;
    } else {
      if (e + 1 < n && (t[e] == 'e' || t[e] == 'E') && (t[e + 1] == '-' || t[e + 1] == '+')) {
        e += 2;
        while (e < n && Is(t[e], kDigit)) ++e;
      }
      while (e < n && (t[e] == 'f' || t[e] == 'F' || t[e] == 'l' || t[e] == 'L')) ++e;
    }
    Blank(t, p, e);
    p = e;
  }
}

// Steps 4 to 7 in one walk (see the top of this file).
void TokenList::Rest() {
  const std::string_view t = text_;
  const size_t n = t.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    const uint16_t cls = kClasses[c];
    const uint32_t at = static_cast<uint32_t>(i);
    if (cls & kPunctuation) {
      punctuation_.push_back({at, 1});
      ++i;
    } else if (cls & kRegular) {
      size_t j = i + 1;
      while (j < n && Is(t[j], kRegular)) ++j;
      words_.push_back({at, static_cast<uint32_t>(j - i)});
      i = j;
    } else if (cls & kOperator) {
      // "<<", "&&" and "||" before their single forms.
      const uint32_t size = (c == '<' || c == '&' || c == '|') && i + 1 < n && t[i + 1] == t[i];
      operators_.push_back({at, 1 + size});
      i += 1 + size;
    } else if (c < 0x80) {
      if (!utf8::IsSpace(c)) remainders_.push_back({at, 1});
      ++i;
    } else {
      const utf8::Char ch = utf8::Decode(t.substr(i));
      if (!utf8::IsSpace(ch.rune)) remainders_.push_back({at, static_cast<uint32_t>(ch.width)});
      i += ch.width;
    }
  }
}

void TokenList::Scan(std::string_view content) {
  text_.assign(content.substr(0, kMaxContentBytes));
  own_.clear();
  head_.clear();
  punctuation_.clear();
  words_.clear();
  operators_.clear();
  remainders_.clear();
  tokens_.clear();
  if (text_.empty()) return;

  Shebangs();
  Tags();
  Literals();
  Rest();

  tokens_.reserve(head_.size() + punctuation_.size() + words_.size() + operators_.size() +
                  remainders_.size());
  for (const Span& s : head_) {
    const bool own = s.offset & kOwn;
    tokens_.emplace_back((own ? own_.data() : text_.data()) + (s.offset & ~kOwn), s.size);
  }
  for (const auto* list : {&punctuation_, &words_, &operators_, &remainders_}) {
    for (const Span& s : *list) tokens_.emplace_back(text_.data() + s.offset, s.size);
  }
}

std::vector<std::string> Tokenize(std::string_view content) {
  TokenList list;
  list.Scan(content);
  std::vector<std::string> tokens;
  tokens.reserve(std::max<size_t>(50, list.tokens().size()));
  for (std::string_view token : list.tokens()) tokens.emplace_back(token);
  return tokens;
}

}  // namespace quorle::lanqo::tokenizer
