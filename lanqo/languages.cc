/*
 * Loads the canonical names and the alias table from embedded data and answers lookups in both.
 * The names must load first: building the aliases reads them directly and again through
 * Builder::Add, which calls CanonicalName. For that reason the names are kept in plain containers,
 * since filling a LanguageTable here would re-enter the initialisation of the names. Both
 * singletons are heap objects that are not deleted, so views of them stay valid during exit.
 */
#include "lanqo/languages.h"

#include <unordered_set>
#include <vector>

#include "lanqo/data_file.h"

namespace quorle::lanqo {
namespace {

// Letters, digits, spaces and # ' ( ) + - . / make up every canonical name.
bool IsNameChar(char c) {
  // A NUL byte is refused too, because the view's length leaves out the literal's terminator.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(" #'()+-./").find(c) != std::string_view::npos;
}

struct Names {
  std::vector<std::string_view> list;
  std::unordered_set<std::string_view> set;
};

errors::Result<Names> LoadNames(const base::EmbeddedFile& file) {
  auto rows = ParseDataFile(file);
  if (!rows) return errors::Fail(rows.error());
  Names names;
  for (const DataRow& row : *rows) {
    auto bad = [&](std::string text) {
      return errors::Fail(
          ErrBadDataRow.Wrap(errors::Error::Plain(std::move(text)), file.name, row.line));
    };
    if (row.fields.size() != 1) return bad("one name a line expected");
    const std::string_view name = row.fields[0];
    for (char c : name) {
      if (!IsNameChar(c)) return bad(format::Sprintf("name %q has the character %q", name, c));
    }
    if (!names.set.insert(name).second) return bad(format::Sprintf("name %q repeated", name));
    // Only the view is kept, so the text behind it must outlive `rows`.
    names.list.push_back(name);
  }
  return names;
}

const Names& names() {
  static const Names* const kNames = new Names(MustLoad(LoadNames(data::kLanguages)));
  return *kNames;
}

// Derived keys go in before the further aliases, so a data row that repeats one, such as "c++",
// fails as a duplicate with its own line reported. Two names that differ only in case, or in space
// against "_", clash in the first loop.
errors::Result<LanguageTable> LoadAliases(const base::EmbeddedFile& further) {
  LanguageTable::Builder builder(KeyForm::kLowerCase);
  for (std::string_view name : CanonicalNames()) {
    const std::string key = AliasKey(name);
    if (errors::Error err = builder.Add(key, std::span(&name, 1))) return errors::Fail(err);
  }
  auto rows = ParseDataFile(further);
  if (!rows) return errors::Fail(rows.error());
  for (const DataRow& row : *rows) {
    errors::Error err;
    // Exactly two fields, where FromDataFile takes two or more: GetLanguageByAlias returns just
    // the first name of a list.
    if (row.fields.size() != 2) {
      err = errors::Error::Plain("an alias and one language expected");
    } else {
      err = builder.Add(row.fields[0], std::span(row.fields).subspan(1));
    }
    if (err) return errors::Fail(ErrBadDataRow.Wrap(err, further.name, row.line));
  }
  return std::move(builder).Build();
}

}  // namespace

std::span<const std::string_view> CanonicalNames() { return names().list; }

std::optional<std::string_view> CanonicalName(std::string_view name) {
  const auto& set = names().set;
  auto it = set.find(name);
  if (it == set.end()) return std::nullopt;
  // Returns the set's element, not the argument, so the answer does not depend on the caller's
  // buffer.
  return *it;
}

const LanguageTable& LanguagesByAlias() {
  static const LanguageTable* const kAliases =
      new LanguageTable(MustLoad(LoadAliases(data::kAliases)));
  return *kAliases;
}

std::string AliasKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ') c = '_';
  }
  return key;
}

std::string ToLowerForLookup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, 2) == "\xC4\xB0") {  // U+0130, capital I with dot above
      out.push_back('i');
      // The loop's own ++i skips the last byte of the character. A sequence cut off by the end of
      // the text fails the comparison, as substr clamps, and its bytes are copied unchanged.
      i += 1;
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A, Kelvin sign
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string_view> GetLanguageByAlias(std::string_view alias) {
  // Without a comma find gives npos and the whole text stays. ",cpp" leaves "", which is never
  // found because the builder refuses empty keys.
  alias = alias.substr(0, alias.find(','));
  LanguageList found = LanguagesByAlias().Find(ToLowerForLookup(alias));
  if (found.empty()) return std::nullopt;
  return found.front();
}

}  // namespace quorle::lanqo
