/*
 * Checks the tokenizer in three ways: fixed texts with their exact token lists, properties that
 * must hold for random texts, and comparisons of two implementations on the same text. The fixed
 * cases run through both the scanner and the pattern-based reference, so they pin the tokens
 * themselves, while the piece-based random test only shows that the two forms agree. The last test
 * sits one level lower and compares single patterns with and without their declared first bytes.
 * The random tests use fixed seeds and print the offending text on failure, so that a failure can
 * be turned into a fixed case.
 */
#include "lanqo/internal/tokenizer/tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "lanqo/internal/regex/regex.h"
#include "lanqo/internal/tokenizer/reference.h"

namespace quorle::lanqo::tokenizer {
namespace {

using ::testing::ElementsAreArray;

struct Case {
  std::string name;
  std::string content;
  // Compared in order and with repetitions. The order is that of the steps, not of the text: "a &&
  // b || c" gives all three words before both operators.
  std::vector<std::string> tokens;
};

TEST(Tokenize, Steps) {
  // The tag cases depend on the ">" that step 2 writes over the byte after the name. `<div
  // class="a b" id=x>` becomes `<div>class="a b" id=x>`, so class no longer has white space before
  // it and is not read as an attribute. The spaces left stand before `b"` and `id=`, which give
  // "b" and "id=". Only "<div>" is then blanked, and later steps find class, id, x, both "=" and
  // the final ">".
  const Case cases[] = {
      {"empty", "", {}},
      {"white space only", " \t\n\r\n", {}},
      // Step 1: a shebang token, and the line stays for the later steps.
      {"shebang with option", "#!/bin/bash -e", {"SHEBANG#!bash", "#", "/bin/bash", "e", "-", "!"}},
      {"env shebang",
       "#!/usr/bin/env python",
       {"SHEBANG#!python", "#", "/usr/bin/env", "python", "!"}},
      {"env shebang with settings",
       "#!/usr/bin/env FOO=bar ruby -w",
       {"SHEBANG#!ruby", "#", "/usr/bin/env", "FOO", "bar", "ruby", "w", "-", "!", "="}},
      // The "." ends the name, so no shebang pattern matches; "3.6" is a number.
      {"dotted interpreter", "#!/usr/bin/python3.6", {"#", "/usr/bin/python", "!"}},
      {"shebang on a later line", "x\n#!/bin/sh\n", {"SHEBANG#!sh", "x", "#", "/bin/sh", "!"}},
      // Step 2: the tag tokens; attribute text left after the written ">" goes on.
      {"link", "<a href=\"x\">link</a>", {"<a>", "</a>", "href", "link", "=", ">"}},
      {"lone tag", "<br>", {"<br>"}},
      {"comment", "<!-- note -->", {}},
      {"attributes after one space",
       "<div class=\"a b\" id=x>",
       {"<div>", "b", "id=", "class", "id", "x", "=", "=", ">"}},
      {"attributes after two spaces",
       "<p  lang=en dir>",
       {"<p>", "lang=", "dir", "lang", "en", "dir", "=", ">"}},
      // Step 3: strings, block comments, line comments and numbers go without tokens.
      {"line comment and number", "int x = 0x1F; // note", {";", "int", "x", "="}},
      {"lone double quote", "say \"hello", {"say", "hello", "\""}},
      {"strings", "'a' \"b\" c", {"c"}},
      {"block comments",
       "a /* b\n c */ d {- e -} f (* g *) h \"\"\"i\"\"\" j",
       {"a", "d", "f", "h", "j"}},
      {"line comment markers", "x -- y\nz % w\n# q\nv", {"x", "z", "v"}},
      {"numbers inside words", "utf8 1.5e10f 2e-3", {"utf", "e"}},
      // Steps 4 to 6.
      {"punctuation", "f(a[0]);{}", {"(", "[", "]", ")", ";", "{", "}", "f", "a"}},
      {"operators", "a && b || c", {"a", "b", "c", "&&", "||"}},
      {"more operators",
       "a<<b<c+d-e%f&g|h",
       {"a", "b", "c", "d", "e", "f", "g", "h", "<<", "<", "+", "-", "%", "&", "|"}},
      {"slash and star are word characters", "a*b/c #include @x", {"a*b/c", "#include", "@x"}},
      // Step 7: single characters, UTF-8 sequences whole, invalid bytes one at a time.
      {"remainders", "= ! ? ~", {"=", "!", "?", "~"}},
      {"multi-byte", "\xE2\x82\xAC\xC3\xA9", {"\xE2\x82\xAC", "\xC3\xA9"}},
      {"invalid bytes",
       "a\xFF"
       "b \xFE\x80",
       {"a", "b", "\xFF", "\xFE", "\x80"}},
      {"unicode white space", "!\xC2\xA0?\xE3\x80\x80~", {"!", "?", "~"}},
  };
  // Both forms are held to the written list, since a mistake they shared would pass a mere
  // comparison of the two. EXPECT lets the remaining cases run after a failure, and the name tells
  // which one failed.
  for (const Case& c : cases) {
    EXPECT_THAT(Tokenize(c.content), ElementsAreArray(c.tokens)) << c.name;
    EXPECT_THAT(reference::Tokenize(c.content), ElementsAreArray(c.tokens)) << c.name;
  }
}

TEST(Tokenize, OnlyTheFirstHundredThousandBytes) {
  // 150,000 bytes; the byte at offset 100,000 is the "b" and is cut off.
  std::string content(99999, ' ');
  // The "a" takes offset 99,999, the last one kept, so a limit wrong by one byte in either
  // direction shows: one less gives no token, one more gives "ab".
  content += "ab";
  content += std::string(150000 - content.size(), 'z');
  ASSERT_EQ(content.size(), 150000u);
  EXPECT_THAT(Tokenize(content), ElementsAreArray({"a"}));

  // The cut is by bytes: half of "é" is left, and it is an invalid byte.
  std::string split(99999, ' ');
  // The lead byte \xC3 lies at offset 99,999 and its continuation byte \xA9 at 100,000, just past
  // the cut.
  split += "\xC3\xA9";
  EXPECT_THAT(Tokenize(split), ElementsAreArray({"\xC3"}));
}

TEST(Tokenize, LeavesTheCallersBytesAlone) {
  // Both tags have a space after the name, so step 2 does overwrite a byte in each; were the
  // working text not a private copy, the spaces after "a" and "b" would turn into ">".
  const std::string content = "<a href=\"x\">link</a> <b c>";
  const std::string copy = content;
  Tokenize(content);
  EXPECT_EQ(content, copy);
}

TEST(Tokenize, SameAnswerFromManyThreads) {
  std::string content;
  for (int i = 0; i < 200; ++i) {
    // Each repetition is 75 bytes, 15,000 in all, so the whole text stays below the content limit.
    content += "#!/usr/bin/env node\n<div class=\"c\">x</div>\nint f(int a) { return a << 2; }\n";
  }
  // Computed before any thread starts, which also means that the shared patterns are already
  // compiled when the threads run.
  const std::vector<std::string> want = Tokenize(content);
  ASSERT_GT(want.size(), 1000u);
  // Sized up front so that each thread assigns only its own element and the vector never
  // reallocates; no lock is needed.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it while the threads run.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { got[t] = Tokenize(content); });
  for (auto& t : threads) t.join();
  for (const auto& tokens : got) EXPECT_EQ(tokens, want);
}

// No step makes an empty token or one holding ASCII white space, whatever the input.
TEST(Tokenize, RandomInputGivesNonEmptyTokensWithoutWhiteSpace) {
  const std::string alphabet =
      "ab1_#!/<>=\"'-*{}()[];%&|.@ \t\n\r\f\v\x80\xBF\xC3\xA9\xE2\x82\xF0\xFF";
  std::mt19937 random(42);
  for (int round = 0; round < 500; ++round) {
    std::string text(std::uniform_int_distribution<int>(0, 400)(random), ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    // Random bytes hardly ever form a full shebang line, so every tenth text is given one, with a
    // setting before the interpreter and an option after it.
    if (round % 10 == 0) text.insert(0, "#!/usr/bin/env X=1 python -u\n");
    for (const std::string& token : Tokenize(text)) {
      ASSERT_FALSE(token.empty()) << testing::PrintToString(text);
      // These are the five bytes of \s in the patterns. The vertical tab is in the alphabet but
      // not in this set: it does not end a tag name, so "<a\v>" rightly gives a token that holds
      // it.
      ASSERT_EQ(token.find_first_of(" \t\n\r\f"), std::string::npos)
          << testing::PrintToString(token) << " from " << testing::PrintToString(text);
    }
  }
}

// The scanner gives the reference's tokens, on texts made of the pieces that the patterns react
// to: tags, comment and string marks, numbers, shebang lines, white space and invalid bytes.
TEST(Tokenize, ScannerGivesTheReferenceTokens) {
  // Whole marks are used because single random bytes would seldom spell "<!--" or a shebang line.
  // Neighbours also join into new forms: "1.5" and "e-3" make one number, and "0x" is a hex number
  // only if a hex digit follows. The NUL piece is built by count, as a literal "\0" would convert
  // to an empty string.
  const std::vector<std::string> pieces = {"<",
                                           ">",
                                           "</",
                                           "<a",
                                           "<a ",
                                           "<!--",
                                           "-->",
                                           "/*",
                                           "*/",
                                           "{-",
                                           "-}",
                                           "(*",
                                           "*)",
                                           "\"",
                                           "'",
                                           "\"\"\"",
                                           "'''",
                                           "//",
                                           "--",
                                           "#",
                                           "%",
                                           "=",
                                           "x=",
                                           "0x1F",
                                           "0x",
                                           "1.5",
                                           "e-3",
                                           "u",
                                           "L",
                                           "f",
                                           "\n",
                                           "\n#!/bin/sh -e\n",
                                           "#!/usr/bin/env A=b c\n",
                                           " ",
                                           "\t",
                                           "\r",
                                           "\f",
                                           "\v",
                                           "a",
                                           "_b",
                                           "@",
                                           ".",
                                           "*",
                                           "/",
                                           ";",
                                           "{",
                                           "}",
                                           "(",
                                           ")",
                                           "[",
                                           "]",
                                           "<<",
                                           "&&",
                                           "||",
                                           "&",
                                           "|",
                                           "+",
                                           "-",
                                           "!",
                                           "?",
                                           "\xC3\xA9",
                                           "\xC3",
                                           "\xFF",
                                           "\xE2\x80\x83",
                                           "\xC2\xA0",
                                           "9",
                                           "div",
                                           "href",
                                           std::string(1, '\0')};
  std::mt19937 random(18);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = std::uniform_int_distribution<int>(0, 40)(random);
    for (int i = 0; i < n; ++i) text += pieces[random() % pieces.size()];
    ASSERT_EQ(Tokenize(text), reference::Tokenize(text)) << testing::PrintToString(text);
  }
}

// A pattern that declares its first bytes must find exactly what the plain unanchored search
// finds; random texts over the bytes that matter show a wrong declaration.
TEST(Tokenize, FirstByteDeclarationsFindWhatPlainSearchesFind) {
  const std::string alphabet = "aZ09_.@#/*;{}()[]<>+-%&|=!\"' \t\n\f\r\v\xC3\xA9\xFF";
  std::mt19937 random(6);
  // Lists each match as its offset and its groups, so two searches compare equal only if they
  // agree on place, extent and captures. One slot more than Groups() is asked for, as slot 0 is
  // the whole match.
  auto all = [](const regex::Pattern& p, const std::string& text) {
    std::vector<std::pair<size_t, std::string>> found;
    regex::ForEachMatch(p, text, 1 + p.Groups(), [&](regex::Groups g) {
      std::string groups;
      // The mark after each group keeps empty ones visible: " id=" captured by the first group of
      // the attribute pattern reads " id=|id=||", by the second " id=||id=|".
      for (std::string_view group : g) groups.append(group).push_back('|');
      found.emplace_back(g[0].data() - text.data(), groups);
    });
    return found;
  };
  const auto declared = reference::PatternsWithFirstBytes();
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(declared.empty());
  for (const regex::Pattern* p : declared) {
    // A pattern without a declaration would only be compared with its own plain search.
    ASSERT_NE(p->first_bytes(), nullptr);
    // Compiled anew from the same pattern text and in the same Latin-1 reading, so the declaration
    // is the only difference between the two.
    const regex::Pattern plain =
        regex::Pattern::MustCompile(p->re2().pattern(), regex::Encoding::kLatin1);
    for (int round = 0; round < 300; ++round) {
      std::string text(std::uniform_int_distribution<int>(0, 60)(random), ' ');
      for (char& c : text) c = alphabet[random() % alphabet.size()];
      ASSERT_EQ(all(*p, text), all(plain, text))
          << p->re2().pattern() << " on " << testing::PrintToString(text);
    }
  }
}

}  // namespace
}  // namespace quorle::lanqo::tokenizer
