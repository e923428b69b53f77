/*
 * Compares whole rendered tables, borders included, with text written out by hand. Every case goes
 * through Render, which builds a new Table from the headers, adds the rows in order and renders
 * once, so cases share no state. Together they pin down column widths, wrapping, header changes
 * and the escaping of cell text.
 */
#include "cli/quorlectl/cmd/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorle::quorlectl::cmd {
namespace {

using Rows = std::vector<std::vector<std::string>>;

std::string Render(const std::vector<std::string>& headers, const Rows& rows) {
  Table table(headers);
  // The order of the rows is part of the input: a cell is wrapped by the column width known when
  // its row is added. In one case a 34-column text comes before a 35-column word and stays on two
  // lines, although it would fit the final column.
  for (const auto& row : rows) table.AddRow(row);
  return table.Render();
}

// One table and its exact rendering. A row may have fewer or more cells than there are headers.
struct LayoutCase {
  const char* name;
  std::vector<std::string> headers;
  Rows rows;
  // The full text, with the newline after the last border. A border has two dashes more than the
  // column's width, for the blanks around a cell: "abcde" gives 5 + 2 = 7.
  std::string want;
};

TEST(TableTest, Layout) {
  // One word 5 columns over the wrap limit of 30. The parentheses matter: with braces the string
  // would hold just two characters, the one with code 35 and an x.
  const std::string thirty_five(35, 'x');
  // Widths come from the text before it is refilled. Eight words of four letters take 39 columns,
  // which is capped at 30; the first line holds six of them (29 columns), as a seventh would make
  // 34. In the line break case the cleaned text "a b c  d" has 8 characters, so the column is 8
  // wide though the refilled words take 7. A header's odd blank goes right: ID in 5 columns has
  // one blank before it and two after.
  const LayoutCase cases[] = {
      {"no rows: border, header, border, border",
       {"Language", "Exited"},
       {},
       "+----------+--------+\n"
       "| LANGUAGE | EXITED |\n"
       "+----------+--------+\n"
       "+----------+--------+\n"},
      {"cells widen columns and are left-aligned; headers are centred, odd spare to the right",
       {"ID", "Value"},
       {{"abcde", "1"}, {"a", "1234567"}},
       "+-------+---------+\n"
       "|  ID   |  VALUE  |\n"
       "+-------+---------+\n"
       "| abcde | 1       |\n"
       "| a     | 1234567 |\n"
       "+-------+---------+\n"},
      {"headers: _ and . become spaces, blanks trimmed, upper case",
       {" instance_id.v2 ", "PIDs"},
       {{"x", "y"}},
       "+----------------+------+\n"
       "| INSTANCE ID V2 | PIDS |\n"
       "+----------------+------+\n"
       "| x              | y    |\n"
       "+----------------+------+\n"},
      {"a cell of exactly 30 columns stays on one line",
       {"A"},
       {{"aaaa bbbb cccc dddd eeee fffff"}},
       "+--------------------------------+\n"
       "|               A                |\n"
       "+--------------------------------+\n"
       "| aaaa bbbb cccc dddd eeee fffff |\n"
       "+--------------------------------+\n"},
      {"a longer cell wraps at spaces within 30 columns; the row is as tall as its tallest cell",
       {"A", "B"},
       {{"aaaa bbbb cccc dddd eeee ffff gggg hhhh", "z"}},
       "+--------------------------------+---+\n"
       "|               A                | B |\n"
       "+--------------------------------+---+\n"
       "| aaaa bbbb cccc dddd eeee ffff  | z |\n"
       "| gggg hhhh                      |   |\n"
       "+--------------------------------+---+\n"},
      {"a word longer than 30 columns stays whole and widens the column",
       {"A"},
       {{thirty_five + " y"}},
       "+-------------------------------------+\n"
       "|                  A                  |\n"
       "+-------------------------------------+\n"
       "| " +
           thirty_five +
           " |\n"
           "| y                                   |\n"
           "+-------------------------------------+\n"},
      {"a cell wrapped while the column was narrow stays wrapped when a later row widens it",
       {"A"},
       {{"aaaa bbbb cccc dddd eeee ffff gggg"}, {thirty_five}},
       "+-------------------------------------+\n"
       "|                  A                  |\n"
       "+-------------------------------------+\n"
       "| aaaa bbbb cccc dddd eeee ffff       |\n"
       "| gggg                                |\n"
       "| " +
           thirty_five +
           " |\n"
           "+-------------------------------------+\n"},
      {"a cell narrower than the column is filled with the column's width as its limit",
       {"A"},
       {{std::string(20, 'w')}, {"aa bb cc dd ee ff gg hh ii jj kk"}},
       "+--------------------------------+\n"
       "|               A                |\n"
       "+--------------------------------+\n"
       "| wwwwwwwwwwwwwwwwwwww           |\n"
       "| aa bb cc dd ee ff gg hh ii jj  |\n"
       "| kk                             |\n"
       "+--------------------------------+\n"},
      {"line breaks count as spaces; words are refilled, the column takes the text's width",
       {"A"},
       {{"a\nb\r\nc  d"}},
       "+----------+\n"
       "|    A     |\n"
       "+----------+\n"
       "| a b c d  |\n"
       "+----------+\n"},
      {"width counts characters, not bytes",
       {"Time"},
       {{"1.5\u00b5s"}, {"\u00e9t\u00e9"}},
       "+-------+\n"
       "| TIME  |\n"
       "+-------+\n"
       "| 1.5\u00b5s |\n"
       "| \u00e9t\u00e9   |\n"
       "+-------+\n"},
      {"missing cells are empty, extra cells dropped, empty cells are one blank line",
       {"A", "B"},
       {{"1"}, {"", "2", "extra"}},
       "+---+---+\n"
       "| A | B |\n"
       "+---+---+\n"
       "| 1 |   |\n"
       "|   | 2 |\n"
       "+---+---+\n"},
      {"control characters show escaped and cannot split a cell or move the cursor",
       {"Language"},
       {{"go\tx"}, {"\x1b[2Jred\x7f"}, {"a\u0085b"}},
       "+----------------+\n"
       "|    LANGUAGE    |\n"
       "+----------------+\n"
       "| go\\tx          |\n"
       "| \\x1b[2Jred\\x7f |\n"
       "| a\\u0085b       |\n"
       "+----------------+\n"},
  };
  for (const LayoutCase& c : cases) {
    // A mismatch does not end the loop, so the case's name is needed to tell which layouts failed.
    EXPECT_EQ(Render(c.headers, c.rows), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorle::quorlectl::cmd
