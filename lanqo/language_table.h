// LanguageTable: a read-only map from a text key to a list of canonical language names.
//
// The file-name, interpreter, extension and alias tables of the library are LanguageTables.
// A table is built once from its data file and never changes afterwards; any number of threads
// may look it up at once without locks. The lists it hands out point into data that lives as
// long as the program.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/error.h"
#include "lanqo/data/embedded.h"

namespace quorle::lanqo {

// An ordered list of canonical language names; empty means no answer. The names point into the
// library's built-in data, valid for the life of the program.
using LanguageList = std::span<const std::string_view>;

inline const errors::Kind ErrUnknownLanguage = errors::NewKind("unknown language %q");
inline const errors::Kind ErrDuplicateKey = errors::NewKind("duplicate key %q");
inline const errors::Kind ErrBadKey = errors::NewKind("bad key %q: %s");

// What a table's keys must look like.
enum class KeyForm {
  kAny,        // any text without white space at its ends (file names, interpreters)
  kLowerCase,  // no upper-case ASCII letter and no space (aliases)
  kExtension,  // kLowerCase and starting with "." (extensions)
};

class LanguageTable {
 public:
  struct Row {
    std::string_view key;
    LanguageList languages;
  };

  // Collects the rows of a table (below).
  class Builder;

  // Builds a table from a data file whose rows read key<TAB>language[<TAB>language...]. Errors
  // are those of Builder::Add, wrapped by ErrBadDataRow with the file and line.
  static errors::Result<LanguageTable> FromDataFile(const base::EmbeddedFile& file, KeyForm form);

  // The list for `key`, compared byte for byte; empty when the key is absent.
  LanguageList Find(std::string_view key) const {
    auto it = index_.find(key);
    if (it == index_.end()) return {};
    return LanguageList(names_.data() + it->second.first, it->second.second);
  }

  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  // The rows in the order they were added.
  std::vector<Row> Rows() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  LanguageTable() = default;

  std::vector<std::string> keys_;                  // in the order added
  std::vector<std::pair<size_t, size_t>> ranges_;  // per key: first name in names_, count
  std::vector<std::string_view> names_;            // canonical names, row after row
  std::unordered_map<std::string, std::pair<size_t, size_t>, Hash, std::equal_to<>> index_;
};

// Collects the rows of a table, checking each one as it comes.
class LanguageTable::Builder {
 public:
  explicit Builder(KeyForm form) : form_(form) {}
  // Adds a row. An error, and no row, when the key does not have the table's form
  // (ErrBadKey), is already present (ErrDuplicateKey), when the list is empty or names a
  // language that is not canonical (ErrUnknownLanguage), or names one twice.
  errors::Error Add(std::string_view key, std::span<const std::string_view> languages);
  LanguageTable Build() &&;

 private:
  KeyForm form_;
  LanguageTable table_;
};

}  // namespace quorle::lanqo
