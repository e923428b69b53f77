// The text tables quorlectl prints.
//
// A `Table` collects a header row and data rows of text cells and renders them boxed in ASCII
// borders. Layout:
//  1. Column widths grow as the header and then each row are added. A header widens its column
//     to its display width. For a row cell, its display width capped at kMaxColumnWidth (30)
//     widens the column if larger; the cell is then split into lines: line breaks count as
//     spaces, and its words (runs of non-spaces) are filled greedily into lines no wider than
//     the column's width at that moment, or than the cell's longest word if that is wider; the
//     widest line widens the column if larger. So a cell of at most 30 columns stays on one
//     line, a longer cell with spaces wraps, and a long word stays whole and widens the column.
//     A cell wrapped while its column was narrow stays wrapped when a later row widens it. A row
//     is as tall as its tallest cell; its other cells are filled with blank lines.
//  2. Border lines: "+" followed, for each column, by "-" repeated (width + 2) times and "+".
//  3. Header row: "|" followed, for each column, by a space, the header centred in the column
//     width, a space and "|". Headers show transformed: "_" and "." become spaces, surrounding
//     blanks are removed and letters are upper-cased ("Instance ID" shows as INSTANCE ID).
//     Centring puts half the spare width (rounded down) on the left and the rest on the right.
//     Headers are never wrapped, so a header wider than 30 columns widens its column fully.
//  4. Data lines: "|" followed, for each column, by a space, the cell line left-aligned and
//     padded with spaces to the column width, a space and "|".
//  5. The table: border line, header row, border line, the data lines, border line; each line
//     ends with a newline.
//
// Display width counts characters (Unicode code points), not bytes; an invalid UTF-8 byte reads
// as one replacement character. Cell texts may come from other programs (a language name is
// whatever a client sent), so every cell and header is shown through CleanText: control
// characters other than line breaks appear escaped ("\t", "\x1b", "\u0085") and can neither
// move the terminal's cursor nor split a cell.
//
// A Table is a plain value; it is not safe for concurrent modification.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/quorlectl/cmd/text.h"

namespace quorle::quorlectl::cmd {

class Table {
 public:
  static constexpr size_t kMaxColumnWidth = 30;

  // A table with one column per header.
  explicit Table(const std::vector<std::string>& headers);

  // Adds a data row. Cells beyond the number of columns are dropped; missing cells are empty.
  void AddRow(const std::vector<std::string>& cells);

  // The rendered table, every line ending with "\n".
  std::string Render() const;

 private:
  // Headers as shown (transformed and escaped).
  std::vector<std::string> headers_;
  // Current width of each column.
  std::vector<size_t> widths_;
  // The rows, each cell already split into its lines.
  std::vector<std::vector<std::vector<std::string>>> rows_;
};

}  // namespace quorle::quorlectl::cmd
