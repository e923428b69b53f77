/*
 * Runs content heuristics against known text and compares the language lists they return, order
 * included. Two tests pin the shape and fallbacks of the built-in table, two push sample contents
 * through a shared helper that looks up the extension and asks its heuristic for languages, and
 * the last builds small tables from inline text to reach the parser's errors. The built-in table
 * is shared and read-only, so the tests need no order among themselves. Changing the heuristics
 * data can require new counts, rule positions and expected lists here.
 */
#include "lanqo/content.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "lanqo/languages.h"

namespace quorle::lanqo {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

TEST(ContentMatchers, ShapeOfTheBuiltinHeuristics) {
  const ContentMatcherTable& table = ContentMatchers();
  EXPECT_EQ(table.size(), 47u);
  // Counted apart from the set of names: a name used twice raises this count but not the set's
  // size, so the two totals agree only when each matcher has a name of its own.
  size_t patterns = 0;
  std::map<std::string_view, size_t> per_extension;
  std::set<std::string> names;
  for (const auto& heuristic : table.heuristics()) {
    // Compares pointers, so the index must lead to the very object held in the list; an equal copy
    // would not do.
    EXPECT_EQ(table.Find(heuristic->extension()), heuristic.get());
    for (const auto& rule : heuristic->rules()) {
      EXPECT_TRUE(CanonicalName(rule.language).has_value());
      ASSERT_FALSE(rule.matchers.empty());
      for (const Matcher& m : rule.matchers) {
        names.insert(m.name());
        ++patterns;
        ++per_extension[heuristic->extension()];
      }
    }
  }
  EXPECT_EQ(patterns, 118u);
  EXPECT_EQ(names.size(), 118u) << "matcher names are not unique";
  // Indexing the map with an extension it lacks inserts a zero, so a missing heuristic shows up as
  // 0 against 8 rather than as a crash.
  EXPECT_EQ(per_extension[".h"], 8u);
  EXPECT_EQ(per_extension[".sql"], 8u);
  EXPECT_TRUE(names.contains("h_CPlusPlus_Matcher_3"));
  EXPECT_TRUE(names.contains("sql_PLpgSQL_Matcher_1"));
  // Lookup neither folds case nor adds the dot: ".h" is in the table, yet ".H" and "h" both give
  // null.
  EXPECT_EQ(table.Find(".H"), nullptr);
  EXPECT_EQ(table.Find(".py"), nullptr);
  EXPECT_EQ(table.Find("h"), nullptr);

  // Patterns are kept exactly, trailing spaces included.
  const Heuristic* f = table.Find(".f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->rules()[0].matchers[0].pattern(), "(?m)^: ");
  const Heuristic* pro = table.Find(".pro");
  ASSERT_NE(pro, nullptr);
  // Must stop the test on failure, because the checks below index rule 2. That position also
  // matters to the answers, since rules are tried in order.
  ASSERT_EQ(pro->rules().size(), 4u);
  EXPECT_EQ(pro->rules()[2].test, Heuristic::Test::kAll);
  EXPECT_EQ(pro->rules()[2].language, "QMake");
}

TEST(ContentMatchers, Fallbacks) {
  struct Case {
    std::string extension;
    std::vector<std::string> fallback;
  };
  // Eleven of these rows have a fallback; ".h" and ".sql" stand for extensions that give no
  // language when no rule holds.
  const Case cases[] = {
      {".builds", {"Text"}},
      {".fr", {"Text"}},
      {".ls", {"LiveScript"}},
      {".md", {"Markdown"}},
      {".mod", {"Linux Kernel Module", "AMPL"}},  // in this order
      {".ms", {"MAXScript"}},
      {".nl", {"NewLisp"}},
      {".pod", {"Perl"}},
      {".rpy", {"Ren'Py"}},
      {".ts", {"TypeScript"}},
      {".tst", {"Scilab"}},
      {".h", {}},
      {".sql", {}},
  };
  for (const Case& c : cases) {
    const Heuristic* h = ContentMatchers().Find(c.extension);
    ASSERT_NE(h, nullptr) << c.extension;
    EXPECT_THAT(h->fallback(), ElementsAreArray(c.fallback)) << c.extension;
  }
  size_t with_fallback = 0;
  // Each comparison adds 0 or 1. The total of 11 equals the non-empty rows above, so a fallback
  // added to an extension not listed there fails the test too.
  for (const auto& h : ContentMatchers().heuristics()) with_fallback += !h->fallback().empty();
  EXPECT_EQ(with_fallback, 11u);
}

// An empty `want` means that no language at all is expected, which differs from skipping the
// check.
struct Case {
  std::string extension;
  std::string content;
  std::vector<std::string> want;
};

// A fatal assertion leaves only this function, so an extension without a heuristic fails its own
// case and the caller's loop goes on to the next one.
void Check(const Case& c) {
  const Heuristic* h = ContentMatchers().Find(c.extension);
  ASSERT_NE(h, nullptr) << c.extension;
  EXPECT_THAT(h->Languages(c.content), ElementsAreArray(c.want))
      << c.extension << " " << testing::PrintToString(c.content);
}

TEST(Heuristic, DecisiveCases) {
  // Several rows differ by one detail to show which rule decides. "HEADERS" alone gives nothing
  // for ".pro", but with "SOURCES" it gives QMake, as that rule needs all its patterns. "sysdate"
  // alone makes ".sql" PLSQL, yet inside a "$$" function body the answer is PLpgSQL, because an
  // earlier rule already holds.
  const Case cases[] = {
      {".h", "#import <Foundation/Foundation.h>\n", {"Objective-C"}},
      {".h", "  @interface Foo : NSObject\n", {"Objective-C"}},
      {".h", "#include <string>\nstd::string s;\n", {"C++"}},
      {".h", "std::string s;\n", {"C++"}},
      {".h", "template <typename T> class X;\n", {"C++"}},
      {".h", "class Foo {\npublic:\n};\n", {"C++"}},
      {".h", "#include <stdio.h>\nint main(void) { return 0; }\n", {}},
      {".h", "", {}},
      // The first rule wins even when a later one would hold too.
      {".h", "@interface X\nstd::vector<int> v;\n", {"Objective-C"}},
      {".md", "", {"Markdown"}},
      {".md", "# Title\n", {"Markdown"}},
      {".md", ";; comment\n;; more\n", {"GCC Machine Description"}},
      {".md", "(define_insn \"x\")\n", {"GCC Machine Description"}},
      {".md", ";; x\n</b>\n", {"Markdown"}},
      {".md", "\n", {"Markdown"}},  // "(?m)^[-a-z...]" fails, so does "^$", then the fallback
      {".mod", "param n;\n", {"Linux Kernel Module", "AMPL"}},
      {".mod", "MODULE Foo;\n", {"Modula-2"}},
      {".mod", "end Foo;\n", {"Modula-2"}},
      {".mod", "<!ENTITY x \"y\">\n", {"XML"}},
      {".pro", "HEADERS = a.h\n", {}},
      {".pro", "HEADERS = a.h\nSOURCES = a.cpp\n", {"QMake"}},
      {".pro", "HEADERS = a.h\nfunction foo, bar\n", {"IDL"}},
      {".pro", "a(X) :- b(X).\n", {"Prolog"}},
      {".pro", "[x]\nlast_client=5\n", {"INI"}},
      {".sql", "CREATE FUNCTION f() RETURNS int AS $$ SELECT sysdate $$;\n", {"PLpgSQL"}},
      {".sql", "SELECT sysdate FROM dual;\n", {"PLSQL"}},
      {".sql", "create or replace type t as object (constructor function t);", {"PLSQL"}},
      {".sql", "CREATE TABLE t (flag boolean);\n", {"SQL"}},
      {".sql", "BEGIN NOT ATOMIC\n", {"SQLPL"}},
      {".sql", "begin transaction;\n", {"PLpgSQL"}},
      {".sql", "SELECT 1;\n", {}},
      {".ts", "<?xml version=\"1.0\"?>\n<TS version=\"2.1\">\n", {"XML"}},
      {".ts", "let a = b<TSomething>();\n", {"XML"}},
      {".ts", "let x: number = 1;\n", {"TypeScript"}},
      {".ts", "", {"TypeScript"}},
      {".php", "<?hh // strict\n", {"Hack"}},
      {".php", "<?php echo 1;\n", {"PHP"}},
      {".php", "", {}},
      {".php", "hhh", {}},
      {".f", ": square dup * ;\n", {"Forth"}},
      {".f", ":square\n", {}},  // the Forth pattern needs the space
      {".f", "      subroutine foo\n", {"Fortran"}},
      {".f", "c     comment\n", {"Fortran"}},
      {".f", "flowop read\n", {"Filebench WML"}},
      {".ms", ".TH FOO 1\n", {"Roff"}},
      {".ms", "fn f x = x\n", {"MAXScript"}},
      {".ls", "package foo {\n", {"LoomScript"}},
      {".tst", "gap> 1+1;\n", {"GAP"}},
      {".rpy", "def f():\n", {"Python"}},
      {".rpy", "label start:\n", {"Ren'Py"}},
      {".pl", "use strict;\n", {"Perl"}},
      {".pl", "use v6;\n", {"Perl 6"}},
      {".pm", "unit class Foo;\nclass Foo {}\n", {"Perl 6"}},
      {".m", "function y = f(x)\n% comment\n", {"Matlab"}},
      {".m", ":- module foo.\n", {"Mercury"}},
      {".cs", "namespace Foo.Bar {\n", {"C#"}},
      {".builds", "<Project>\n", {"XML"}},
      {".builds", "plain\n", {"Text"}},
      {".props", "a = b\n", {"INI"}},
      {".d", "import std.stdio;\n", {"D"}},
      {".d", "syscall:::entry\n", {"DTrace"}},
      {".asc", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n", {"Public Key"}},
      {".srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n", {"SubRip Text"}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(Heuristic, ReadsContentAsUtf8WithInvalidBytesAsOneCharacter) {
  // The ".sql" text is split into two literals because a hex escape takes every hex digit that
  // follows: joined, the "a" of "age" would become part of "\xAA". In the last row the marker
  // starts at byte 1,048,576, so a search that stopped within the first mebibyte would answer
  // TypeScript, the fallback.
  const Case cases[] = {
      // "<?[^h]": the invalid byte is one character that the negated class matches.
      {".php", "<?\xFF", {"PHP"}},
      // ".*?" inside the parentheses crosses an invalid byte.
      {".es", "main(\xFF\xFE) ->\n", {"Erlang"}},
      // "(?i)" folds over Unicode: the Kelvin sign is a "k".
      {".sql",
       "pac\xE2\x84\xAA"
       "age p;\n",
       {"SQL"}},
      // The whole content counts, however long.
      {".ts", std::string(1 << 20, 'x') + "<TS", {"XML"}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(ContentMatcherTable, FromDataFileRejectsBadData) {
  struct Bad {
    std::string text;
    std::string error;
  };
  const Bad cases[] = {
      {".a\tmatch\tC\t`x`\n", "h.txt line 1: \".a\" has no \"else\" line"},
      {".a\tmatch\tC\t`x`\n.b\telse\n", "h.txt line 2: \".a\" has no \"else\" line"},
      {".a\telse\n.b\telse\n.a\telse\n", "h.txt line 3: the lines of \".a\" are not together"},
      {".a\tmaybe\tC\t`x`\n.a\telse\n", "unknown rule kind \"maybe\""},
      {".a\tmatch\tC\tx\n.a\telse\n", "pattern \"x\" is not between backticks"},
      {".a\tmatch\tC\t`a(b`\n.a\telse\n", "h.txt line 1: invalid pattern \"a(b\""},
      {".a\tmatch\tCee\t`x`\n.a\telse\n", "unknown language \"Cee\""},
      {".a\telse\tCee\n", "unknown language \"Cee\""},
      {".a\tall\tC\t`x`\n.a\telse\n", "at least 2 pattern(s) expected"},
      {".a\tmatch\tC\n.a\telse\n", "at least 1 pattern(s) expected"},
      {".A\telse\n", "bad extension \".A\""},
      {"a\telse\n", "bad extension \"a\""},
  };
  for (const Bad& c : cases) {
    auto table = ContentMatcherTable::FromDataFile({"h.txt", c.text});
    // Has to be fatal, since the next line reads the error, which exists only when parsing failed.
    ASSERT_FALSE(table.has_value()) << c.text;
    EXPECT_THAT(table.error().Text(), HasSubstr(c.error));
  }

  // A small table of its own: rules in order, "all" needing every pattern.
  auto table = ContentMatcherTable::FromDataFile(
      {"h.txt", ".x\tall\tC\t`a`\t`b`\n.x\tmatch\tGo\t`b`\t`c`\n.x\telse\tC++\tC\n.y\telse\n"});
  ASSERT_TRUE(table.has_value()) << table.error().Text();
  const Heuristic* x = table->Find(".x");
  ASSERT_NE(x, nullptr);
  // "ab" satisfies both rules and the first one wins. "b" lacks the "a" that the "all" rule needs
  // and falls to the second, where "b" or "c" is enough; "a" satisfies neither, so both fallback
  // languages come back in the order written.
  EXPECT_THAT(x->Languages("ab"), ElementsAreArray({"C"}));
  EXPECT_THAT(x->Languages("b"), ElementsAreArray({"Go"}));
  EXPECT_THAT(x->Languages("c"), ElementsAreArray({"Go"}));
  EXPECT_THAT(x->Languages("a"), ElementsAreArray({"C++", "C"}));
  // A lone "else" line without languages is valid data: the heuristic exists, has no rules and
  // answers with an empty list for this content.
  EXPECT_TRUE(table->Find(".y")->Languages("anything").empty());
}

}  // namespace
}  // namespace quorle::lanqo
