/*
 * Pins the built-in tables to known totals, key shapes and sample lookups, and checks them against
 * the content heuristics. The tests share the process-wide tables, which are read-only once built,
 * so no test changes another's result. A change to the table data has to be matched in the count
 * literals, including the sum in the thread test.
 */
#include "lanqo/tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "lanqo/content.h"
#include "lanqo/languages.h"

namespace quorle::lanqo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Expected totals of one table: `languages` counts distinct names over all its rows, and
// `multi_language_rows` counts the rows with two or more names.
struct Shape {
  const char* name;
  const LanguageTable& table;
  size_t rows;
  size_t languages;
  size_t multi_language_rows;
};

TEST(Tables, CountsAndInvariants) {
  const Shape shapes[] = {
      {"filenames", LanguagesByFilename(), 175, 45, 0},
      {"interpreters", LanguagesByInterpreter(), 91, 55, 3},
      {"extensions", LanguagesByExtension(), 999, 445, 77},
  };
  for (const Shape& s : shapes) {
    const auto rows = s.table.Rows();
    EXPECT_EQ(rows.size(), s.rows) << s.name;
    std::set<std::string_view> keys, languages;
    size_t multi = 0;
    for (const auto& row : rows) {
      keys.insert(row.key);
      ASSERT_FALSE(row.languages.empty()) << row.key;
      // The comparison adds 1 for a row with several names and 0 for a row with one.
      multi += row.languages.size() > 1;
      // Names of a row are canonical, distinct and in byte order.
      EXPECT_TRUE(std::is_sorted(row.languages.begin(), row.languages.end())) << row.key;
      // Sorting puts equal names side by side, so comparing neighbours is enough to find a
      // duplicate.
      EXPECT_EQ(std::adjacent_find(row.languages.begin(), row.languages.end()), row.languages.end())
          << row.key;
      for (std::string_view language : row.languages) {
        // ASSERT rather than EXPECT, because the next check dereferences the optional and must not
        // run when it is empty.
        ASSERT_TRUE(CanonicalName(language).has_value()) << row.key << " " << language;
        // Lists point into the one built-in copy of the names.
        EXPECT_EQ(CanonicalName(language)->data(), language.data());
        languages.insert(language);
      }
      // Ties the two ways into a table together: looking up a row's own key must give the list
      // that Rows() shows.
      EXPECT_THAT(s.table.Find(row.key), ElementsAreArray(row.languages)) << row.key;
    }
    // The set drops repeats, so a duplicated key would leave it smaller than the row count.
    EXPECT_EQ(keys.size(), s.rows) << s.name << ": keys are not unique";
    EXPECT_EQ(languages.size(), s.languages) << s.name;
    EXPECT_EQ(multi, s.multi_language_rows) << s.name;
  }
}

TEST(Tables, ExtensionKeys) {
  size_t several_dots = 0;
  for (const auto& row : LanguagesByExtension().Rows()) {
    EXPECT_EQ(row.key.front(), '.') << row.key;
    // Lookups do not fold case, so a key holding an upper-case letter could not be found from a
    // lower-cased extension.
    EXPECT_EQ(ToLowerForLookup(row.key), row.key);
    // ".blade.php" has two dots and adds 1; ".php" has one and adds 0.
    several_dots += std::count(row.key.begin(), row.key.end(), '.') > 1;
  }
  EXPECT_EQ(several_dots, 24u);
}

TEST(Tables, Lookups) {
  struct Case {
    const LanguageTable& table;
    std::string key;
    std::vector<std::string> want;
  };
  // An empty `want` marks a key that must not be found, such as one in the wrong case, with a
  // directory in front or without its leading dot.
  const Case cases[] = {
      {LanguagesByFilename(), "Makefile", {"Makefile"}},
      {LanguagesByFilename(), "makefile", {"Makefile"}},
      {LanguagesByFilename(), "GNUmakefile", {"Makefile"}},
      {LanguagesByFilename(), "MAKEFILE", {}},
      {LanguagesByFilename(), "src/Makefile", {}},  // the caller takes the last element
      {LanguagesByFilename(), ".gclient", {"Python"}},
      {LanguagesByFilename(), ".php", {"PHP"}},
      {LanguagesByFilename(), "CMakeLists.txt", {"CMake"}},
      {LanguagesByInterpreter(), "lua", {"Lua", "Terra"}},
      {LanguagesByInterpreter(), "python3", {"Python"}},
      {LanguagesByInterpreter(), "python3.6", {}},
      {LanguagesByInterpreter(), "Rscript", {"R"}},
      {LanguagesByInterpreter(), "parrot", {"Parrot Assembly", "Parrot Internal Representation"}},
      {LanguagesByInterpreter(), "ocaml", {"OCaml", "Reason"}},
      {LanguagesByInterpreter(), "guile", {"Scheme"}},
      {LanguagesByInterpreter(), "sh", {"Shell"}},
      {LanguagesByExtension(), ".h", {"C", "C++", "Objective-C"}},
      {LanguagesByExtension(), ".H", {}},
      {LanguagesByExtension(), ".blade.php", {"Blade"}},
      {LanguagesByExtension(), ".php", {"Hack", "PHP"}},
      {LanguagesByExtension(),
       ".inc",
       {"Assembly", "C++", "HTML", "PAWN", "PHP", "POV-Ray SDL", "Pascal", "SQL", "SourcePawn"}},
      {LanguagesByExtension(), ".fcgi", {"Lua", "PHP", "Perl", "Python", "Ruby", "Shell"}},
      {LanguagesByExtension(), ".8xk.txt", {"TI Program"}},
      {LanguagesByExtension(), ".yml.mysql", {"YAML"}},
      {LanguagesByExtension(), ".c++", {"C++"}},
      {LanguagesByExtension(), "._coffee", {"CoffeeScript"}},
      {LanguagesByExtension(), ".builds", {"XML"}},
      {LanguagesByExtension(), ".props", {"XML"}},
      {LanguagesByExtension(), ".py", {"Python"}},
      {LanguagesByExtension(), "py", {}},
  };
  for (const Case& c : cases) EXPECT_THAT(c.table.Find(c.key), ElementsAreArray(c.want)) << c.key;
}

TEST(Tables, EveryHeuristicExtensionIsAnExtensionKey) {
  // Find returns an empty list for a missing key, so this catches a heuristic whose extension has
  // no row in the table.
  for (const auto& heuristic : ContentMatchers().heuristics()) {
    EXPECT_FALSE(LanguagesByExtension().Find(heuristic->extension()).empty())
        << heuristic->extension();
  }
}

TEST(Tables, FirstUseFromManyThreads) {
  // All threads race to the first use; each must see the complete table.
  std::vector<size_t> sizes(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < sizes.size(); ++t) {
    // `t` is captured by value because the loop changes it while threads run. Each thread writes
    // only its own element of `sizes`, which is not resized meanwhile, so no lock is needed.
    threads.emplace_back([&, t] {
      LoadBuiltinData();
      sizes[t] = LanguagesByExtension().size() + LanguagesByFilename().size();
    });
  }
  // Joining makes every thread's write visible here before the sizes are read.
  for (auto& t : threads) t.join();
  for (size_t size : sizes) EXPECT_EQ(size, 999u + 175u);
}

}  // namespace
}  // namespace quorle::lanqo
