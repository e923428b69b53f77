/*
 * Checks the built-in names and aliases, and the lookups over them, through the public functions
 * and the real embedded data. The expected totals are fixed numbers, so adding or removing a name
 * or alias in the data means changing them here as well. The remaining tests are tables of input
 * and expected output for alias lookup and lower-casing.
 */
#include "lanqo/languages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace quorle::lanqo {
namespace {

TEST(CanonicalNames, CompleteUniqueAndInByteOrder) {
  auto names = CanonicalNames();
  EXPECT_EQ(names.size(), 453u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // is_sorted accepts equal neighbours, so uniqueness needs this separate check.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
  for (std::string_view name : {"1C Enterprise", "C++", "C#", "Emacs Lisp", "Graphviz (DOT)",
                                "Cap'n Proto", "Ren'Py", "ASN.1", "Max", "xBase", "wisp"}) {
    EXPECT_TRUE(CanonicalName(name).has_value()) << name;
  }
  for (std::string_view name : {"c++", "emacs lisp", "Emacs_Lisp", "", "Python3"}) {
    EXPECT_FALSE(CanonicalName(name).has_value()) << name;
  }
  // The answer is the library's own copy, not the caller's text.
  const std::string mine = "Go";
  // ASSERT rather than EXPECT, because the next check dereferences the optional.
  ASSERT_TRUE(CanonicalName(mine).has_value());
  EXPECT_NE(CanonicalName(mine)->data(), mine.data());
}

TEST(LanguagesByAlias, DerivedKeysAndFurtherAliases) {
  const LanguageTable& aliases = LanguagesByAlias();
  // 453 derived keys, one for each canonical name, plus the 186 further aliases counted below.
  EXPECT_EQ(aliases.size(), 639u);
  // Every canonical name is reachable through its derived key.
  for (std::string_view name : CanonicalNames()) {
    EXPECT_THAT(aliases.Find(AliasKey(name)), ::testing::ElementsAre(name)) << name;
  }
  // The further aliases: 186 keys over 119 languages.
  std::map<std::string_view, int> further;
  for (const auto& row : aliases.Rows()) {
    ASSERT_EQ(row.languages.size(), 1u) << row.key;
    EXPECT_TRUE(CanonicalName(row.languages[0]).has_value());
    for (char c : row.key) {
      // The cast matters where char is signed: a byte such as 0xC3 would be negative there and
      // pass as below 0x80.
      EXPECT_TRUE(c != ' ' && !(c >= 'A' && c <= 'Z') && static_cast<unsigned char>(c) < 0x80)
          << row.key;
    }
    // A row counts as a further alias when its key is not the one derived from its language: "c++"
    // is derived from "C++", while "cpp" is not and adds one to the count for "C++".
    if (row.key != AliasKey(row.languages[0])) ++further[row.languages[0]];
  }
  int total = 0;
  for (const auto& [language, count] : further) total += count;
  EXPECT_EQ(total, 186);
  EXPECT_EQ(further.size(), 119u);
}

TEST(GetLanguageByAlias, Cases) {
  struct Case {
    std::string alias;
    std::string want;  // empty: not found
  };
  const Case cases[] = {
      {"c++", "C++"},
      {"cpp", "C++"},
      {"C++", "C++"},
      {"CPP", "C++"},
      {"cpp,foo", "C++"},
      {"cpp,", "C++"},
      {",cpp", ""},
      {"emacs_lisp", "Emacs Lisp"},
      {"EMACS_LISP", "Emacs Lisp"},
      {"Emacs Lisp", ""},
      {"elisp", "Emacs Lisp"},
      {"graphviz_(dot)", "Graphviz (DOT)"},
      {"1c_enterprise", "1C Enterprise"},
      {"html+django/jinja", "HTML+Django"},
      {"ts", "TypeScript"},
      {"sh", "Shell"},
      {"ruby", "Ruby"},
      {" ruby", ""},  // nothing is trimmed
      {"", ""},
      {"perl 6", ""},
      {"perl_6", "Perl 6"},
      // Unicode lower-casing turns the Kelvin sign into "k".
      {"\xE2\x84\xAAotlin", "Kotlin"},
      {"\xC4\xB0o", "Io"},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> got = GetLanguageByAlias(c.alias);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.alias << " gave " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("<none>"), c.want) << c.alias;
    }
  }
}

TEST(ToLowerForLookup, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The last case splits its literals because a hex escape takes every hex digit that follows:
  // "\xFFB" would be read as one escape, not as the byte FF and a "B". The "X" after "\xB0" is no
  // hex digit, so that case needs no split.
  const Case cases[] = {
      {"", ""},
      {"Foo.PY", "foo.py"},
      {"\xE2\x84\xAA", "k"},
      {"\xC4\xB0X", "ix"},
      {"\xC3\x89", "\xC3\x89"},  // É stays: no ASCII key could match it either way
      {"A\xFF"
       "B",
       "a\xFF"
       "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToLowerForLookup(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quorle::lanqo
