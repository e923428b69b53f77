// Reading the rows of lanqo's data files.
//
// A data file is UTF-8 text, one row a line, fields separated by single tabs. Empty lines and
// lines starting with "#" are comments. Every field is non-empty and has no white space at
// either end, which catches the usual slips of hand editing (a doubled or trailing tab, a
// stray space, a carriage return).
#pragma once

#include <string_view>
#include <vector>

#include "errors/error.h"
#include "lanqo/data/embedded.h"

namespace quorle::lanqo {

// A malformed row: "<file> line <n>: <what>".
inline const errors::Kind ErrBadDataRow = errors::NewKind("%s line %d");

// One row: its line number (from 1) and its fields, which point into the file's text.
struct DataRow {
  int line = 0;
  std::vector<std::string_view> fields;
};

// The rows of `file`, in file order; an error of kind ErrBadDataRow for the first malformed
// line.
errors::Result<std::vector<DataRow>> ParseDataFile(const base::EmbeddedFile& file);

// The value of a load of built-in data. Built-in data that does not load is a programming error
// (the tests load every file), so the process stops with the error's text.
template <typename T>
T MustLoad(errors::Result<T> loaded);

namespace internal {
[[noreturn]] void DieOnBadData(const errors::Error& err);
}

template <typename T>
T MustLoad(errors::Result<T> loaded) {
  if (!loaded) internal::DieOnBadData(loaded.error());
  return std::move(*loaded);
}

}  // namespace quorle::lanqo
