// The vocabulary of language detection: the canonical language names and the alias table.
//
// Every name that any table holds and every answer of detection is one of the canonical names,
// case-sensitive texts such as "C++", "Emacs Lisp" or "Graphviz (DOT)". The alias table maps
// lower-case keys to them: each name lower-cased with its spaces as "_" ("emacs_lisp"), and
// further aliases such as editor mode names ("cpp", "elisp"). Both are built once, on first use,
// from the built-in data, and are read-only afterwards; every function here is safe to call from
// any number of threads at once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lanqo/language_table.h"

namespace quorle::lanqo {

// The canonical names, in the order of the data file (byte order).
std::span<const std::string_view> CanonicalNames();

// The built-in copy of `name` when it is a canonical name (compared exactly), else nullopt.
std::optional<std::string_view> CanonicalName(std::string_view name);

// LanguagesByAlias: alias key -> a list of exactly one canonical name. Keys are compared byte
// for byte; the table folds no case itself.
const LanguageTable& LanguagesByAlias();

// The alias key derived from a canonical name: lower-cased, every space replaced by "_".
std::string AliasKey(std::string_view name);

// Lower-cases `text` for a lookup in a table whose keys are ASCII: "A" to "Z" become "a" to "z",
// and the two non-ASCII characters whose lower case is ASCII, U+0130 and U+212A (Kelvin sign),
// become "i" and "k". Every other byte is kept; whatever it lower-cases to, it is not ASCII, so
// no key can match it either way.
std::string ToLowerForLookup(std::string_view text);

// The canonical name for `alias`: the text up to its first "," (nothing is trimmed),
// lower-cased, looked up in LanguagesByAlias. So "cpp", "C++" and "cpp,foo" give "C++", and
// "emacs_lisp" gives "Emacs Lisp" while "Emacs Lisp" gives nullopt.
std::optional<std::string_view> GetLanguageByAlias(std::string_view alias);

}  // namespace quorle::lanqo
