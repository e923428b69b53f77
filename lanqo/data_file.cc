/*
 * Splits embedded text into rows of tab-separated fields and stops at the first malformed line,
 * naming the file and line. The fields are views, so the text must outlive the rows. DieOnBadData
 * ends the process when built-in data fails to load.
 */
#include "lanqo/data_file.h"

#include <cstdio>
#include <cstdlib>

namespace quorle::lanqo {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

errors::Result<std::vector<DataRow>> ParseDataFile(const base::EmbeddedFile& file) {
  std::vector<DataRow> rows;
  std::string_view text = file.text;
  int number = 0;
  while (!text.empty()) {
    // Counted before the skip below, so comments and empty lines keep the numbers true to the
    // file.
    ++number;
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.empty() || line.front() == '#') continue;
    auto bad = [&](std::string_view what) {
      return errors::Fail(
          ErrBadDataRow.Wrap(errors::Error::Plain(std::string(what)), file.name, number));
    };
    DataRow row{number, {}};
    size_t start = 0;
    while (true) {
      const size_t tab = line.find('\t', start);
      std::string_view field =
          line.substr(start, tab == std::string_view::npos ? tab : tab - start);
      // Must come before the blank test, since front() and back() need a non-empty field.
      if (field.empty()) return bad("empty field");
      if (IsBlank(field.front()) || IsBlank(field.back())) {
        return bad(format::Sprintf("white space at an end of field %q", field));
      }
      row.fields.push_back(field);
      // Checked after the field, so a trailing tab still yields a last, empty field and is
      // rejected.
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace internal {

void DieOnBadData(const errors::Error& err) {
  std::fprintf(stderr, "lanqo: built-in data: %s\n", err.Text().c_str());
  std::abort();
}

}  // namespace internal
}  // namespace quorle::lanqo
