#include "lanqo/classifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "lanqo/content.h"
#include "lanqo/tables.h"

namespace quorle::lanqo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Priors of C and C++ as in a full-size corpus; a few telling tokens.
constexpr std::string_view kTables =
    "# test tables\n"
    "total\t1678553\n"
    "L\tC\t-3.485280\n"
    "\t-2.542535\t(\n"
    "\t-2.541834\t)\n"
    "\t-2.605718\t;\n"
    "\t-1.000000\tx\n"
    "L\tC++\t-3.721669\n"
    "\t-1.100000\tx\n"
    "\t-0.700000\tH\n"
    "L\tPerl 6\t-6.000000\n"
    "\t-0.100000\tsay\n"
    "L\tPython\t-3.000000\n"
    "\t-0.900000\tx\n";

std::unique_ptr<Classifier> TestClassifier(std::string_view text = kTables) {
  auto tables = ParseClassifierTables(text);
  EXPECT_TRUE(tables.has_value()) << tables.error().Text();
  return NewClassifier(std::move(*tables));
}

TEST(ClassifierTest, Ranking) {
  const auto classifier = TestClassifier();
  const struct {
    std::string name;
    std::string content;
    CandidateWeights candidates;
    std::vector<std::string> want;
  } cases[] = {
      {"empty content", "", {{"C", 1}, {"C++", 1}}, {}},
      // Tokens no candidate knows: the priors decide.
      {"priors only", "zzz qqq", {{"C", 1}, {"C++", 1}}, {"C", "C++"}},
      {"weights take no part", "zzz", {{"C", 1}, {"C++", 9}}, {"C", "C++"}},
      // "cpp" is an alias of "C++": one language.
      {"aliases fold", "x", {{"cpp", 1}, {"C++", 2}}, {"C++"}},
      {"alias resolved", "x", {{"c", 1}, {"python", 1}}, {"Python", "C"}},
      // Alias keys spell spaces "_", so "Perl 6" is scored under its own name.
      {"perl 6", "say say", {{"Perl 6", 1}, {"C", 1}}, {"Perl 6", "C"}},
      // "x": C -1 - 3.485 = -4.485 beats C++ -1.1 - 3.722 = -4.822; "H" is known to C++ only.
      {"tokens", "x", {{"C", 1}, {"C++", 1}}, {"C", "C++"}},
      {"telling token", "H", {{"C", 1}, {"C++", 1}}, {"C++", "C"}},
      // A language without data scores the unseen value per token and no prior (0), so over
      // unknown tokens it ranks above every trained language.
      {"language without data", "zzz", {{"C", 1}, {"Nonesuch", 1}}, {"Nonesuch", "C"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifier->Classify(c.content, c.candidates), c.want) << c.name;
  }
}

TEST(ClassifierTest, RepeatedTokensCountEachTime) {
  // B leads on its prior by 0.9 and loses 0.1 per "x": one "x" keeps B first, ten put A first.
  const auto classifier = TestClassifier(
      "total\t100\n"
      "L\tA\t-3.900000\n\t-1.000000\tx\n"
      "L\tB\t-3.000000\n\t-1.100000\tx\n");
  EXPECT_THAT(classifier->Classify("x", {{"A", 1}, {"B", 1}}), ElementsAre("B", "A"));
  // Ten times: A -13.9, B -14.0.
  EXPECT_THAT(classifier->Classify("x x x x x x x x x x", {{"A", 1}, {"B", 1}}),
              ElementsAre("A", "B"));
}

TEST(ClassifierTest, NoCandidatesRanksEveryLanguage) {
  const auto classifier = TestClassifier();
  // "say": Perl 6 -0.1 - 6; Python -14.33 - 3; C -14.33 - 3.49; C++ -14.33 - 3.72.
  EXPECT_THAT(classifier->Classify("say", {}), ElementsAre("Perl 6", "Python", "C", "C++"));
  EXPECT_THAT(classifier->Classify("", {}), IsEmpty());
}

TEST(ClassifierTablesTest, WriteIsSortedRoundedAndRoundTrips) {
  ClassifierTables tables;
  tables.tokens_total = 42;
  tables.languages_log_probabilities = {{"B", std::log(0.25)}, {"A", std::log(0.75)}};
  tables.tokens_log_probabilities["B"] = {{"z", -1.23456789}, {"a\tb\\c\n\r\x01\xff", -0.5}};
  tables.tokens_log_probabilities["A"] = {{"é", -1e-9}, {"<div>", -2}};
  const std::string text = WriteClassifierTables(tables);
  EXPECT_THAT(text, HasSubstr("total\t42\n"
                              "L\tA\t-0.287682\n"
                              "\t-2.000000\t<div>\n"
                              "\t0.000000\té\n"
                              "L\tB\t-1.386294\n"
                              "\t-0.500000\ta\\tb\\\\c\\n\\r\\x01\\xff\n"
                              "\t-1.234568\tz\n"));
  auto parsed = ParseClassifierTables(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(parsed->tokens_total, 42);
  EXPECT_EQ(parsed->tokens_log_probabilities["B"].at("a\tb\\c\n\r\x01\xff"), -0.5);
  EXPECT_EQ(parsed->tokens_log_probabilities["A"].at("é"), 0);
  EXPECT_EQ(WriteClassifierTables(*parsed), text);
}

TEST(ClassifierTablesTest, ParseErrors) {
  const struct {
    std::string text;
    int line;
    std::string what;
  } cases[] = {
      {"total\t1\n\t-1\tx\n", 2, "token before any language"},
      {"total\t1\nL\tC\t-1\nL\tC\t-2\n", 3, "language \"C\" twice"},
      {"total\t1\nL\tC\t-1\n\t-1\tx\n\t-2\tx\n", 4, "token \"x\" twice"},
      {"total\t1\nL\tC\tabc\n", 2, "want L"},
      {"total\t1\nL\tC\t0.5\n", 2, "want L"},
      {"total\t1\nL\tC\t-1\n\t-1\tbad\\q\n", 3, "want <TAB>"},
      {"total\t1\nL\tC\t-1\n\t-1\tbad\\x4\n", 3, "want <TAB>"},
      {"total\t1\nL\tC\t-1\n\t-1\n", 3, "want <TAB>"},
      {"total\tx\n", 1, "want total"},
      {"total\t1\ntotal\t2\n", 2, "second total"},
      {"# c\nLanguage\tC\t-1\n", 2, "unknown row \"Language\""},
      {"L\tC\t-1\n", 1, "no total row"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseClassifierTables(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_TRUE(ErrBadClassifierTables.Is(parsed.error()));
    EXPECT_THAT(parsed.error().Text(), HasSubstr("line " + std::to_string(c.line) + ": "))
        << c.text;
    EXPECT_THAT(parsed.error().Text(), HasSubstr(c.what)) << c.text;
  }
  EXPECT_TRUE(ParseClassifierTables("").has_value());
}

TEST(DefaultClassifierTest, RanksTheCandidatesOfTheBuiltInTables) {
  const Classifier& classifier = DefaultClassifier();
  EXPECT_EQ(&classifier, &DefaultClassifier());
  const auto ranked = classifier.Classify(
      "#include <stdio.h>\nint main(void) { printf(\"hi\\n\"); }\n", {{"C", 1}, {"Python", 1}});
  EXPECT_THAT(ranked, ElementsAre("C", "Python"));
}

}  // namespace
}  // namespace quorle::lanqo

namespace quorle::lanqo {
namespace {

TEST(DefaultClassifierTest, KnowsEveryLanguageTheChainCanLeaveUndecided) {
  // A candidate without data would score no prior at all and so outrank every trained language.
  const std::vector<std::string> all = DefaultClassifier().Classify("x", {});
  const std::set<std::string, std::less<>> known(all.begin(), all.end());
  auto check = [&](std::span<const std::string_view> languages, std::string_view where) {
    if (languages.size() < 2) return;
    for (std::string_view l : languages) EXPECT_TRUE(known.contains(l)) << l << " of " << where;
  };
  for (const auto& row : LanguagesByExtension().Rows()) check(row.languages, row.key);
  for (const auto& row : LanguagesByInterpreter().Rows()) check(row.languages, row.key);
  for (const auto& heuristic : ContentMatchers().heuristics()) {
    const LanguageList fallback = heuristic->fallback();
    check(fallback, heuristic->extension());
  }
}

}  // namespace
}  // namespace quorle::lanqo
