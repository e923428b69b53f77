/*
 * Lays out text cells as a boxed ASCII table. Column widths start from the headers and grow as
 * rows arrive; cells are cleaned, wrapped and stored as finished lines when added, so rendering
 * has only to pad and draw. A column's width must not fall below the display width of its header
 * or of a stored line, because the padding is computed by unsigned subtraction.
 */
#include "cli/quorlectl/cmd/table.h"

#include <algorithm>

namespace quorle::quorlectl::cmd {
namespace {

// Splits a cleaned text into its words: runs of characters other than the space.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    // Trailing spaces leave `start` at the end of the text; the check keeps them from adding an
    // empty word.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Fills `words` greedily into lines of at most `limit` columns; a word wider than `limit` gets a
// line of its own. No words give one empty line.
std::vector<std::string> Fill(const std::vector<std::string_view>& words, size_t limit) {
  std::vector<std::string> lines;
  std::string line;
  size_t width = 0;
  for (std::string_view word : words) {
    const size_t w = DisplayWidth(word);
    // The 1 is the joining space: with a limit of 8, "aaa bbb" takes 7 and "ccc" would need 11, so
    // it opens a new line. The first word of a line is not tested, so no empty line comes before
    // an overlong one.
    if (width > 0 && width + 1 + w > limit) {
      lines.push_back(std::move(line));
      line.clear();
      width = 0;
    }
    if (width > 0) {
      line += ' ';
      ++width;
    }
    line += word;
    width += w;
  }
  lines.push_back(std::move(line));
  return lines;
}

std::string TransformHeader(std::string_view header) {
  std::string h(header);
  std::replace(h.begin(), h.end(), '_', ' ');
  std::replace(h.begin(), h.end(), '.', ' ');
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t begin = 0, end = h.size();
  while (begin < end && blank(h[begin])) ++begin;
  while (end > begin && blank(h[end - 1])) --end;
  h = h.substr(begin, end - begin);
  for (char& c : h) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Escaping comes last: done earlier, it would turn a surrounding tab into visible text that the
  // trimming misses, and the upper-casing would change the letters of the escapes.
  return CleanText(h);
}

void AppendPadded(std::string& out, std::string_view text, size_t left, size_t right) {
  out.append(left, ' ');
  out += text;
  out.append(right, ' ');
}

}  // namespace

Table::Table(const std::vector<std::string>& headers) {
  for (const std::string& header : headers) {
    headers_.push_back(TransformHeader(header));
    widths_.push_back(DisplayWidth(headers_.back()));
  }
}

void Table::AddRow(const std::vector<std::string>& cells) {
  std::vector<std::vector<std::string>> row;
  for (size_t i = 0; i < widths_.size(); ++i) {
    const std::string text = i < cells.size() ? CleanText(cells[i]) : std::string();
    // Ten 3-letter words are 39 wide, so a column of 8 grows to 30. Seven of them fill 27 and an
    // eighth would need 31, which gives lines of 27 and 11 while the column stays at 30.
    widths_[i] = std::max(widths_[i], std::min(DisplayWidth(text), kMaxColumnWidth));
    const std::vector<std::string_view> words = Words(text);
    size_t limit = widths_[i];
    for (std::string_view word : words) limit = std::max(limit, DisplayWidth(word));
    std::vector<std::string> lines = Fill(words, limit);
    // Raises the width when a word wider than the column was kept whole, so that the padding in
    // `Render` cannot go below zero.
    for (const std::string& line : lines) widths_[i] = std::max(widths_[i], DisplayWidth(line));
    row.push_back(std::move(lines));
  }
  rows_.push_back(std::move(row));
}

std::string Table::Render() const {
  std::string border = "+";
  for (size_t w : widths_) border.append(w + 2, '-') += '+';
  border += '\n';

  std::string out = border;
  out += '|';
  for (size_t i = 0; i < widths_.size(); ++i) {
    const size_t spare = widths_[i] - DisplayWidth(headers_[i]);
    // An odd spare column goes to the right: 3 spare give 2 spaces on the left and 3 on the right,
    // the fixed space on either side included.
    AppendPadded(out, headers_[i], 1 + spare / 2, 1 + spare - spare / 2);
    out += '|';
  }
  out += '\n';
  out += border;

  for (const auto& row : rows_) {
    size_t height = 0;
    for (const auto& lines : row) height = std::max(height, lines.size());
    for (size_t l = 0; l < height; ++l) {
      out += '|';
      for (size_t i = 0; i < widths_.size(); ++i) {
        const std::string_view text = l < row[i].size() ? std::string_view(row[i][l]) : "";
        AppendPadded(out, text, 1, 1 + widths_[i] - DisplayWidth(text));
        out += '|';
      }
      out += '\n';
    }
  }
  out += border;
  return out;
}

}  // namespace quorle::quorlectl::cmd
