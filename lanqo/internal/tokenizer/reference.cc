#include "lanqo/internal/tokenizer/reference.h"

#include <array>

#include "lanqo/internal/regex/regex.h"
#include "lanqo/internal/regex/utf8.h"
#include "lanqo/internal/tokenizer/tokenizer.h"

namespace quorle::lanqo::tokenizer::reference {
namespace {

using regex::Encoding;
using regex::Groups;
using regex::Pattern;

Pattern Compile(std::string_view pattern) {
  return Pattern::MustCompile(pattern, Encoding::kLatin1);
}

// The bytes of "\s" and "\w" in RE2.
constexpr std::string_view kSpaceBytes = "\t\n\f\r ";
constexpr std::string_view kWordCharBytes =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";

constexpr std::string_view kRegularBytes =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.@#/*";

// The patterns of the steps, compiled once and shared read-only by all calls.
struct Patterns {
  Pattern shebang =
      Compile(R"re((?m)^#!(?:/\w+)*/(?:(\w+)|\w+(?:\s*\w+=\w+\s*)*\s*(\w+))(?:\s*-\w+\s*)*$)re");
  Pattern sgml = Compile(R"re((?sU)(<\/?[^\s<>=\d"']+)(?:\s.*\/?>|>))re");
  Pattern sgml_comment = Compile(R"re((?sU)(<!--.*-->))re");
  Pattern sgml_attributes = Compile(R"re(\s+(\w+=)|\s+([^\s>]+))re").WithFirstBytes(kSpaceBytes);
  Pattern sgml_lone_attribute = Compile(R"re((\w+))re").WithFirstBytes(kWordCharBytes);
  // The patterns that step 3 blanks, in this order.
  std::array<Pattern, 4> to_skip = {
      Compile(R"re((?sU)(".*"|'.*'))re"),
      Compile(R"re((?sU)(/\*.*\*/|<!--.*-->|\{-.*-\}|\(\*.*\*\)|""".*"""|'''.*'''))re"),
      Compile(R"re((?m)(//|--|#|%|")\s(.*$))re"),
      Compile(
          R"re((0x[0-9A-Fa-f]([0-9A-Fa-f]|\.)*|\d(\d|\.)*)([uU][lL]{0,2}|([eE][-+]\d*)?[fFlL]*))re"),
  };
  // Steps 4 to 6 find most tokens. Like the attribute patterns above, their matches are never
  // empty, start with a byte of a small set and stop at the end of a run of bytes of a class,
  // which lets the search skip to candidates and match only there at little cost (see
  // regex.h). Patterns with ".*" spans are not declared so: a candidate without its closing
  // text would cost a scan to the end of the text each.
  Pattern punctuation = Compile(R"re(;|\{|\}|\(|\)|\[|\])re").WithFirstBytes(";{}()[]");
  Pattern regular = Compile(R"re([\w\.@#\/\*]+)re").WithFirstBytes(kRegularBytes);
  Pattern operators = Compile(R"re(<<?|\+|\-|\*|\/|%|&&?|\|\|?)re").WithFirstBytes("<+-*/%&|");
};

const Patterns& patterns() {
  static const Patterns* const kPatterns = new Patterns();
  return *kPatterns;
}

// Step 1: one token per shebang line; the text stays as it is.
void ExtractShebangs(const std::string& text, std::vector<std::string>& tokens) {
  regex::ForEachMatch(patterns().shebang, text, 3, [&](Groups g) {
    std::string token = "SHEBANG#!";
    token.append(!g[1].empty() ? g[1] : g[2]);
    tokens.push_back(std::move(token));
  });
}

// Step 2: tag and attribute tokens. The writes of ">" go into `text` itself, which is the
// call's own copy; the tags are then searched again in the altered text and blanked.
std::string ExtractSGML(std::string text, std::vector<std::string>& tokens) {
  struct Tag {
    size_t start;
    size_t end;
    size_t name_end;  // just past group 1, "<" or "</" and the tag name
  };
  std::vector<Tag> tags;
  regex::ForEachMatch(patterns().sgml, text, 2, [&](Groups g) {
    const size_t start = g[0].data() - text.data();
    tags.push_back({start, start + g[0].size(), start + g[1].size()});
  });
  for (const Tag& tag : tags) {
    std::string_view match(text.data() + tag.start, tag.end - tag.start);
    // Only a tag holding "<!--" can hold a comment; most tags are spared the search.
    if (match.find("<!--") != std::string_view::npos && patterns().sgml_comment.Search(match)) {
      continue;
    }
    // The byte after the name is the white space before the attributes or the closing ">";
    // either way it lies inside this match, so no other match sees the write.
    text[tag.name_end] = '>';
    tokens.emplace_back(text, tag.start, tag.name_end + 1 - tag.start);
    regex::ForEachMatch(patterns().sgml_attributes, match, 3, [&](Groups a) {
      if (!a[1].empty()) tokens.emplace_back(a[1]);
      if (!a[2].empty()) {
        regex::ForEachMatch(patterns().sgml_lone_attribute, a[2], 1,
                            [&](Groups w) { tokens.emplace_back(w[0]); });
      }
    });
  }
  return regex::ReplaceAll(patterns().sgml, text, " ");
}

// Steps 4 to 6: every match is a token and is blanked, in one pass.
std::string ExtractAndBlank(const Pattern& pattern, const std::string& text,
                            std::vector<std::string>& tokens) {
  std::string out;
  out.reserve(text.size());
  size_t last = 0;
  regex::ForEachMatch(pattern, text, 1, [&](Groups g) {
    const size_t start = g[0].data() - text.data();
    tokens.emplace_back(g[0]);
    out.append(text, last, start - last);
    out.push_back(' ');
    last = start + g[0].size();
  });
  out.append(text, last);
  return out;
}

// Step 7: every character outside white space is a token; an invalid byte is one on its own.
void ExtractRemainders(std::string_view text, std::vector<std::string>& tokens) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (!utf8::IsSpace(byte)) tokens.emplace_back(1, static_cast<char>(byte));
      ++i;
      continue;
    }
    const utf8::Char c = utf8::Decode(text.substr(i));
    if (!utf8::IsSpace(c.rune)) tokens.emplace_back(text.substr(i, c.width));
    i += c.width;
  }
}

}  // namespace

std::vector<const regex::Pattern*> PatternsWithFirstBytes() {
  const Patterns& p = patterns();
  return {&p.sgml_attributes, &p.sgml_lone_attribute, &p.punctuation, &p.regular, &p.operators};
}

const regex::Pattern& ShebangPattern() { return patterns().shebang; }

std::vector<std::string> Tokenize(std::string_view content) {
  std::vector<std::string> tokens;
  tokens.reserve(50);
  if (content.empty()) return tokens;
  std::string text(content.substr(0, kMaxContentBytes));

  ExtractShebangs(text, tokens);
  text = ExtractSGML(std::move(text), tokens);
  for (const Pattern& pattern : patterns().to_skip) text = regex::ReplaceAll(pattern, text, " ");
  text = ExtractAndBlank(patterns().punctuation, text, tokens);
  text = ExtractAndBlank(patterns().regular, text, tokens);
  text = ExtractAndBlank(patterns().operators, text, tokens);
  ExtractRemainders(text, tokens);
  return tokens;
}

}  // namespace quorle::lanqo::tokenizer::reference
