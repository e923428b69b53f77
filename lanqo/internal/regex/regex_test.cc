#include "lanqo/internal/regex/regex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace quorle::lanqo::regex {
namespace {

using ::testing::ElementsAreArray;

std::vector<std::string> FindAll(std::string_view pattern, std::string_view text) {
  Pattern p = Pattern::MustCompile(pattern, Encoding::kLatin1);
  std::vector<std::string> found;
  ForEachMatch(p, text, 1, [&](Groups g) { found.emplace_back(g[0]); });
  return found;
}

TEST(ForEachMatch, TakesSuccessiveNonOverlappingLeftmostMatches) {
  struct Case {
    std::string pattern;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a+", "", {}},
      {"a+", "baaacaa", {"aaa", "aa"}},
      {"aa", "aaaaa", {"aa", "aa"}},
      // An empty match right where the previous match ended is not taken.
      {"a*", "baaac", {"", "aaa", ""}},
      {"x*", "", {""}},
      {"a*?", "aa", {"", "", ""}},
      // After an empty match the search moves on one character, not one byte: two matches
      // around the two-byte "é", not three.
      {"x*", "\xC3\xA9", {"", ""}},
      {"x*", "\xFF\xFE", {"", "", ""}},
      // The text before the search position still counts as context.
      {"^a", "aaa", {"a"}},
      {"(?m)^a", "a\na\nba", {"a", "a"}},
      {"\\bb", "abb b", {"b"}},
      {"a$", "aa", {"a"}},
      // Leftmost-first: the first alternative that matches at a position wins.
      {"ab|abc", "abc", {"ab"}},
      // Invalid bytes are characters that "." and negated classes match.
      {"a.b",
       "a\xFF"
       "b a\xC3\xA9"
       "b",
       {"a\xFF"
        "b"}},
      {"a..b",
       "a\xC3\xA9"
       "b",
       {"a\xC3\xA9"
        "b"}},
      {"[^x]+", "\xFF\xFEx\x80", {"\xFF\xFE", "\x80"}},
      {"(?s)<.*>", "<\xFF\n>", {"<\xFF\n>"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(FindAll(c.pattern, c.text), ElementsAreArray(c.want))
        << c.pattern << " on " << testing::PrintToString(c.text);
  }
}

TEST(ForEachMatch, GroupsThatTookNoPartReadEmpty) {
  Pattern p = Pattern::MustCompile("(a)|(b)", Encoding::kLatin1);
  std::vector<std::vector<std::string>> found;
  ForEachMatch(p, "ab", 3, [&](Groups g) {
    ASSERT_EQ(g.size(), 3u);
    found.push_back({std::string(g[0]), std::string(g[1]), std::string(g[2])});
  });
  const std::vector<std::vector<std::string>> want = {{"a", "a", ""}, {"b", "", "b"}};
  EXPECT_EQ(found, want);
}

TEST(ForEachMatch, ManyGroups) {
  Pattern p = Pattern::MustCompile("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", Encoding::kLatin1);
  std::string joined;
  ForEachMatch(p, "xabcdefghijx", 11, [&](Groups g) {
    for (size_t i = 1; i < g.size(); ++i) joined += std::string(g[i]) + ",";
  });
  EXPECT_EQ(joined, "a,b,c,d,e,f,g,h,i,j,");
}

TEST(ForEachMatch, WithFirstBytesSkipsToCandidates) {
  struct Case {
    std::string pattern;
    std::string first_bytes;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"b+", "b", "abbcb", {"bb", "b"}},
      {"<<?|\\+", "<+", "a<<<b+", {"<<", "<", "+"}},
      // A candidate where the anchored match fails is passed over.
      {"ab", "a", "aaab", {"ab"}},
      // Context before the candidate still counts.
      {"\\bx", "x", "ax x", {"x"}},
      // A wrong declaration for a pattern that matches the empty text finds no empty match
      // rather than looping.
      {"x*", "x", "axxa", {"xx"}},
  };
  for (const Case& c : cases) {
    Pattern p = Pattern::MustCompile(c.pattern, Encoding::kLatin1).WithFirstBytes(c.first_bytes);
    std::vector<std::string> found;
    ForEachMatch(p, c.text, 1, [&](Groups g) { found.emplace_back(g[0]); });
    EXPECT_THAT(found, ElementsAreArray(c.want)) << c.pattern;
  }
}

TEST(ReplaceAll, ReplacesWhatForEachMatchFinds) {
  struct Case {
    std::string pattern;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"a+", "", ""},
      {"a+", "xyz", "xyz"},
      {"a+", "baaacaa", "b-c-"},
      {"a*", "baaac", "-b-c-"},
      {"(?s)/\\*.*?\\*/", "a/* x\n*/b/**/c", "a-b-c"},
      {"\\d",
       "a\xFF"
       "1",
       "a\xFF-"},
  };
  for (const Case& c : cases) {
    Pattern p = Pattern::MustCompile(c.pattern, Encoding::kLatin1);
    EXPECT_EQ(ReplaceAll(p, c.text, "-"), c.want) << c.pattern;
  }
}

TEST(Pattern, SearchReadsInvalidBytesAsOneCharacterInBothEncodings) {
  struct Case {
    std::string pattern;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"a.b",
       "a\xFF"
       "b",
       true},
      {"a[^x]b",
       "a\xFF"
       "b",
       true},
      {"a.b",
       "a\xFF\xFF"
       "b",
       false},
      {"a.b",
       "a\xC3\xA9"
       "b",
       true},  // in UTF-8, é is one character
      {"^$", "", true},
      {"^$", "\n", false},  // without (?m), $ is only the very end
      {"(?m)^$", "a\n", true},
      {"\\s", "\xC2\xA0", false},  // \s is ASCII white space only
      {"\\w", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    Pattern p = Pattern::MustCompile(c.pattern, Encoding::kUtf8);
    EXPECT_EQ(p.Search(c.text), c.want) << c.pattern << " on " << testing::PrintToString(c.text);
  }
  // Latin-1 reads each byte as a character of its own, so é takes two dots there.
  EXPECT_FALSE(Pattern::MustCompile("a.b", Encoding::kLatin1)
                   .Search("a\xC3\xA9"
                           "b"));
  EXPECT_TRUE(Pattern::MustCompile("a.b", Encoding::kLatin1)
                  .Search("a\xFF"
                          "b"));
}

TEST(Pattern, CaseFoldingIsUnicodeInUtf8Mode) {
  // "(?i)k" matches the Kelvin sign and "(?i)s" the long s in the UTF-8 reading.
  Pattern k = Pattern::MustCompile("(?i)package", Encoding::kUtf8);
  EXPECT_TRUE(
      k.Search("pac\xE2\x84\xAA"
               "age"));
  EXPECT_TRUE(k.Search("PACKAGE"));
  Pattern s = Pattern::MustCompile("(?i)c[^abd-z]", Encoding::kUtf8);
  EXPECT_FALSE(s.Search("c\xC5\xBF"));  // ſ folds to s, which the class excludes
  EXPECT_TRUE(s.Search("c\xC3\xA9"));
}

TEST(Pattern, CompileReportsBadPatterns) {
  auto bad = Pattern::Compile("a(b", Encoding::kLatin1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(ErrBadPattern.Is(bad.error()));
  EXPECT_THAT(bad.error().Text(), ::testing::HasSubstr("\"a(b\""));
  // A brace that starts no repetition is a literal.
  auto brace = Pattern::Compile("{{[A-Za-z]|\\\\\\w+{", Encoding::kUtf8);
  ASSERT_TRUE(brace.has_value());
  EXPECT_TRUE(brace->Search("{{x"));
  EXPECT_TRUE(brace->Search("\\begin{"));
}

TEST(Pattern, SharedByThreads) {
  const Pattern p = Pattern::MustCompile("(\\w+)=(\\w+)", Encoding::kLatin1);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "k" + std::to_string(i) + "=v" + std::to_string(i) + " ";
  auto count = [&] {
    int n = 0;
    ForEachMatch(p, text, 3, [&](Groups g) { n += g[1].size() > 1 && g[2].size() > 1; });
    return n;
  };
  std::vector<int> counts(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { counts[t] = count(); });
  for (auto& t : threads) t.join();
  for (int n : counts) EXPECT_EQ(n, 2000);
}

}  // namespace
}  // namespace quorle::lanqo::regex
