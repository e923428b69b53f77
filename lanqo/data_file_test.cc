/*
 * Tests the row parser and the language table built on it. Both get small in-memory files, so each
 * expected error can state the exact file name and line. The parser tests cover the layout of
 * rows; the table tests cover what the fields may say and how keys are looked up.
 */
#include "lanqo/data_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lanqo/language_table.h"

namespace quorle::lanqo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ParseDataFile, RowsSkipCommentsAndEmptyLines) {
  const base::EmbeddedFile file{"x.txt", "# header\n\n.a\tAda\n# note\n.b\tC\tC++\n.c\tGo"};
  auto rows = ParseDataFile(file);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].line, 3);
  EXPECT_THAT((*rows)[0].fields, ElementsAre(".a", "Ada"));
  EXPECT_EQ((*rows)[1].line, 5);
  EXPECT_THAT((*rows)[1].fields, ElementsAre(".b", "C", "C++"));
  // A last line without a newline counts.
  EXPECT_THAT((*rows)[2].fields, ElementsAre(".c", "Go"));
}

TEST(ParseDataFile, RejectsSlipsOfHandEditing) {
  struct Case {
    std::string text;
    std::string error;
  };
  // An empty field is reported wherever it stands: in the middle, at the end after a trailing tab,
  // or at the start. A Windows line ending leaves a carriage return on the last field, which
  // counts as white space there.
  const Case cases[] = {
      {"ok\tC\n.a\t\tC\n", "x.txt line 2: empty field"},
      {".a\tC\t\n", "x.txt line 1: empty field"},
      {"\t.a\tC\n", "x.txt line 1: empty field"},
      {".a\tC \n", "x.txt line 1: white space at an end of field \"C \""},
      {".a\t C\n", "x.txt line 1: white space at an end of field \" C\""},
      {".a\tC\r\n", "x.txt line 1: white space at an end of field \"C\\r\""},
  };
  for (const Case& c : cases) {
    auto rows = ParseDataFile({"x.txt", c.text});
    ASSERT_FALSE(rows.has_value()) << testing::PrintToString(c.text);
    EXPECT_TRUE(ErrBadDataRow.Is(rows.error()));
    // The whole text is compared, so the prefix with file and line is checked as well as the
    // reason.
    EXPECT_EQ(rows.error().Text(), c.error);
  }
}

TEST(LanguageTable, FromDataFileChecksEveryRow) {
  struct Case {
    KeyForm form;
    std::string text;
    std::string error;  // empty: the table loads
  };
  // The key form decides which keys are allowed. kExtension wants a leading dot and lower case,
  // kLowerCase rejects a space, and kAny accepts Makefile and MAKEFILE as two different keys. The
  // rules on languages hold next to these: at least one, each known by its exact name, none twice
  // in a row.
  const Case cases[] = {
      {KeyForm::kExtension, ".c\tC\n.h\tC\tC++\tObjective-C\n", ""},
      {KeyForm::kExtension, ".c\tC\n.py\tPyhton\n", "t.txt line 2: unknown language \"Pyhton\""},
      {KeyForm::kExtension, ".c\tC\n.c\tC++\n", "t.txt line 2: duplicate key \".c\""},
      {KeyForm::kExtension, ".C\tC\n", "t.txt line 1: bad key \".C\": not lower case"},
      {KeyForm::kExtension, "c\tC\n", "t.txt line 1: bad key \"c\": does not start with \".\""},
      {KeyForm::kExtension, ".c\n", "t.txt line 1: a key and at least one language expected"},
      {KeyForm::kExtension, ".h\tC\tC\n", "t.txt line 1: bad key \".h\": names \"C\" twice"},
      {KeyForm::kLowerCase, "emacs lisp\tEmacs Lisp\n", "has a space"},
      {KeyForm::kAny, "Makefile\tMakefile\nMAKEFILE\tMakefile\n", ""},
      // Names are case-sensitive.
      {KeyForm::kAny, "x\tpython\n", "t.txt line 1: unknown language \"python\""},
  };
  for (const Case& c : cases) {
    auto table = LanguageTable::FromDataFile({"t.txt", c.text}, c.form);
    if (c.error.empty()) {
      EXPECT_TRUE(table.has_value()) << c.text << ": " << table.error().Text();
    } else {
      ASSERT_FALSE(table.has_value()) << c.text;
      // Only a part is matched, because the case for the key with a space gives just a fragment of
      // the message.
      EXPECT_THAT(table.error().Text(), HasSubstr(c.error));
    }
  }
}

TEST(LanguageTable, FindComparesKeysExactly) {
  auto table = LanguageTable::FromDataFile(
      {"t.txt", ".h\tC\tC++\tObjective-C\nMakefile\tMakefile\n"}, KeyForm::kAny);
  ASSERT_TRUE(table.has_value());
  // The languages come back in the order of the row.
  EXPECT_THAT(table->Find(".h"), ElementsAre("C", "C++", "Objective-C"));
  EXPECT_THAT(table->Find("Makefile"), ElementsAre("Makefile"));
  // Lookup does not fold case or trim, so a caller must bring the key into the stored form first.
  // An absent key gives an empty list, not an error.
  EXPECT_TRUE(table->Find(".H").empty());
  EXPECT_TRUE(table->Find("makefile").empty());
  EXPECT_TRUE(table->Find("").empty());
  EXPECT_TRUE(table->Find(".h ").empty());
  EXPECT_EQ(table->size(), 2u);
  // A copy answers the same (its lists point into its own storage).
  std::optional<LanguageTable> original(std::move(*table));
  LanguageTable copy = *original;
  // With the original destroyed, a copy whose lists still pointed into it would be reading freed
  // storage in the next line.
  original.reset();
  EXPECT_THAT(copy.Find(".h"), ElementsAre("C", "C++", "Objective-C"));
}

}  // namespace
}  // namespace quorle::lanqo
