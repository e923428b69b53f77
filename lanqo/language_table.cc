/*
 * Validates rows of a key and its languages and packs them into a table that is only read
 * afterwards. Parsed rows pass one at a time through Builder::Add, and the first one refused ends
 * the load with its file and line attached. The names of all rows lie end to end in one vector,
 * and each key keeps an offset and a count into it rather than a pointer, so the vector may
 * reallocate while rows are still being added.
 */
#include "lanqo/language_table.h"

#include <algorithm>

#include "lanqo/data_file.h"
#include "lanqo/languages.h"

namespace quorle::lanqo {
namespace {

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The empty test comes first because front() and back() are undefined on an empty view. Inner
// spaces pass for kAny, so a file name may hold them.
errors::Error CheckKey(std::string_view key, KeyForm form) {
  if (key.empty()) return ErrBadKey.New(key, "empty");
  if (IsSpaceByte(key.front()) || IsSpaceByte(key.back())) {
    return ErrBadKey.New(key, "white space at an end");
  }
  if (form == KeyForm::kAny) return {};
  if (std::any_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return ErrBadKey.New(key, "not lower case");
  }
  if (std::any_of(key.begin(), key.end(), IsSpaceByte)) return ErrBadKey.New(key, "has a space");
  if (form == KeyForm::kExtension && key.front() != '.') {
    return ErrBadKey.New(key, "does not start with \".\"");
  }
  return {};
}

}  // namespace

errors::Error LanguageTable::Builder::Add(std::string_view key,
                                          std::span<const std::string_view> languages) {
  if (errors::Error err = CheckKey(key, form_)) return err;
  if (table_.index_.contains(key)) return ErrDuplicateKey.New(key);
  if (languages.empty()) return ErrUnknownLanguage.New("");
  std::vector<std::string_view>& names = table_.names_;
  const size_t first = names.size();
  for (std::string_view language : languages) {
    std::optional<std::string_view> canonical = CanonicalName(language);
    if (!canonical) {
      // Takes back what this row has stored so far, so a refused row leaves the table as it was.
      // With 3 names held, {"C", "Nope"} puts "C" at offset 3, then the failure shrinks the vector
      // to 3 again.
      names.resize(first);
      return ErrUnknownLanguage.New(language);
    }
    // The search starts at this row's first name, so different rows may list the same language.
    if (std::find(names.begin() + first, names.end(), *canonical) != names.end()) {
      names.resize(first);
      return ErrBadKey.New(key, format::Sprintf("names %q twice", language));
    }
    // The canonical copy, so that every list points into the one built-in name list.
    names.push_back(*canonical);
  }
  const std::pair<size_t, size_t> range(first, names.size() - first);
  table_.keys_.emplace_back(key);
  table_.ranges_.push_back(range);
  table_.index_.emplace(std::string(key), range);
  return {};
}

LanguageTable LanguageTable::Builder::Build() && { return std::move(table_); }

errors::Result<LanguageTable> LanguageTable::FromDataFile(const base::EmbeddedFile& file,
                                                          KeyForm form) {
  auto rows = ParseDataFile(file);
  if (!rows) return errors::Fail(rows.error());
  Builder builder(form);
  for (const DataRow& row : *rows) {
    if (row.fields.size() < 2) {
      return errors::Fail(ErrBadDataRow.Wrap(
          errors::Error::Plain("a key and at least one language expected"), file.name, row.line));
    }
    const std::span<const std::string_view> fields(row.fields);
    if (errors::Error err = builder.Add(fields[0], fields.subspan(1))) {
      return errors::Fail(ErrBadDataRow.Wrap(err, file.name, row.line));
    }
  }
  return std::move(builder).Build();
}

std::vector<LanguageTable::Row> LanguageTable::Rows() const {
  std::vector<Row> rows;
  rows.reserve(keys_.size());
  for (size_t i = 0; i < keys_.size(); ++i) {
    // Key and list are views into this table's own vectors and must not outlive it.
    rows.push_back({keys_[i], LanguageList(names_.data() + ranges_[i].first, ranges_[i].second)});
  }
  return rows;
}

}  // namespace quorle::lanqo
